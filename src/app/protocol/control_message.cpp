/*
 * Classifies one control-connection chunk and builds its log form. The chunk must decode as strict
 * UTF-8; its trimmed text is then a hello if it starts with the hello prefix and a bye only on an
 * exact match. Every chunk gets a log form cut to loggedChunkChars characters, followed by a count
 * of the bytes left out.
 */
#include "protocol/control_message.h"

#include "core/utf8.h"
#include "protocol/input_protocol.h"

#include <algorithm>

namespace tw::control {

QString loggedChunk(const QString &text, qsizetype totalBytes)
{
    if (text.size() <= loggedChunkChars)
        return text;
    qsizetype cut = loggedChunkChars;
    // A cut between the two halves of a surrogate pair would leave half a character in the log, so
    // the cut moves back one to before the high half.
    if (text.at(cut - 1).isHighSurrogate())
        --cut;
    const QString head = text.left(cut);
    const qsizetype shownBytes = head.toUtf8().size();
    return head + QStringLiteral("… (%1 more bytes)").arg(std::max<qsizetype>(0, totalBytes - shownBytes));
}

Message readMessage(const QByteArray &chunk)
{
    Message message;
    const std::optional<QString> decoded = decodeUtf8Strict(chunk);
    if (!decoded) {
        message.kind = MessageKind::notText;
        message.logged = loggedChunk(QString::fromUtf8(chunk).trimmed(), chunk.size());
        return message;
    }
    const QString text = decoded->trimmed();
    message.logged = loggedChunk(text, chunk.size());
    if (text.startsWith(hello))
        message.kind = MessageKind::hello;
    else if (text == bye)
        message.kind = MessageKind::bye;
    return message;
}

} // namespace tw::control
