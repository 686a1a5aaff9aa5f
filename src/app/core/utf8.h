#pragma once

// UTF-8 as the wire needs it, for both roles: one strict decoder for request
// words, names, datagrams and control lines, one lossy decoder for names and
// output that must be shown whatever they hold.

#include <QByteArrayView>
#include <QString>
#include <optional>

namespace tw {

// Strict UTF-8: nullopt on any malformed, overlong, surrogate, truncated or
// past-U+10FFFF sequence. A byte-order mark is kept as a character: protocol
// words must match exactly.
std::optional<QString> decodeUtf8Strict(QByteArrayView bytes);

// UTF-8 with malformed bytes as U+FFFD. Unlike QString::fromUtf8, a leading
// byte-order mark is kept: it is part of the name or output, not a marker.
QString decodeUtf8(QByteArrayView bytes);

// Offset of the first byte of the first malformed sequence, or -1 when all
// of bytes is well-formed. A sequence cut short by the end counts as malformed.
qsizetype utf8ErrorOffset(QByteArrayView bytes);

// Length (0 to 3) of a well-formed but unfinished multi-byte sequence at the
// very end of bytes: what must wait for the next chunk.
int utf8IncompleteTail(QByteArrayView bytes);

} // namespace tw
