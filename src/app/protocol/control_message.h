#pragma once

// What the desktop makes of one chunk read from a control connection.

#include <QByteArray>
#include <QString>

namespace tw::control {

enum class MessageKind {
    notText, // not UTF-8: nothing in the protocol looks like this
    hello,   // starts with "TW_HELLO:" once trimmed
    bye,     // exactly "TW_BYE" once trimmed
    other,   // text the desktop ignores
};

struct Message {
    MessageKind kind = MessageKind::other;
    QString logged; // the chunk as the log shows it, cut short when long
};

// A received chunk is logged up to this many characters: the protocol's
// messages are a few bytes, and a flood must not become a log flood.
inline constexpr int loggedChunkChars = 200;

Message readMessage(const QByteArray &chunk);

// text's first characters and how many of the chunk's bytes were left out.
QString loggedChunk(const QString &text, qsizetype totalBytes);

} // namespace tw::control
