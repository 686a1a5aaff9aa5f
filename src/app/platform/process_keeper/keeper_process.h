#pragma once
// The keeper process's side of ProcessKeeper: what runs in the child forked
// for it, and the messages on its control socket.

#include "platform/process_keeper/process_keeper.h"

#include <cstdint>
#include <spawn.h>

namespace tw::keeper {

// One message on the keeper's control socket (a datagram of fixed size).
// From us: 'T' terminate (value: the grace in ms before the kill signal),
// 'K' kill. From the keeper: 'P' program started (value: its pid), 'E'
// program could not start (value: errno), 'S' program exited (value: its
// wait status).
struct ControlMessage {
    int32_t kind;
    int32_t value;
};

// Runs in the child forked for the keeper: starts program with argv and
// keeps it and everything it starts until told to end them, or until the
// control socket closes. Never returns.
[[noreturn]] void run(ProcessKeeper::Stdio stdio, int controlFd, const posix_spawnattr_t *attr,
                      const char *program, char *const argv[]);

} // namespace tw::keeper
