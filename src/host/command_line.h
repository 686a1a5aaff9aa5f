#pragma once

#include <QString>
#include <QStringList>

namespace tw::host {

// What the desktop program's arguments ask for. Parsed before the
// QApplication exists: --help and --version must work without a display,
// and --headless has to pick the platform plugin before it is loaded.
struct CommandLine {
    // Set when the program ends right after parsing (help, version, a bad
    // argument); the text goes to stdout for exit code 0, else to stderr.
    bool finished = false;
    int exitCode = 0;
    QString text;

    // Serve the ports without a window (the offscreen platform).
    bool headless = false;
    // Add this phone address (dotted IPv4) to the trusted ones and exit.
    QString trustAddress;
};

// Exit code for arguments the program does not understand.
inline constexpr int usageExitCode = 2;

// arguments includes the program name, as QCoreApplication::arguments() does.
CommandLine parseCommandLine(const QStringList &arguments);

// Prints the text of a finished parse; applies what has to happen before the
// QApplication is created.
void applyCommandLine(const CommandLine &commandLine);

// Carries out --trust against the user's preferences; the exit code.
int trustPhone(const QString &address);

} // namespace tw::host
