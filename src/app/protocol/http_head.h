#pragma once

// The head of an HTTP/1.x request as the web remote reads it from a browser:
// a request line, header fields, then an empty line. Pure, no sockets, so it
// can be tested byte for byte and fuzzed.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <utility>

namespace tw::http {

// A head, blank line included, may not be longer than this.
constexpr qsizetype maxHeadBytes = 16 * 1024;

struct RequestHead {
    QByteArray method;
    QByteArray target;  // as sent, query included
    QByteArray version; // starts with "HTTP/1."
    // In the order sent; names in lower case, names and values trimmed.
    QList<std::pair<QByteArray, QByteArray>> fields;

    // The last value given for a field name (lower case), or an empty one.
    QByteArray value(QByteArrayView name) const;
    // The target without its query.
    QByteArray path() const;
};

// Fed the bytes of one connection in whatever pieces they arrive, says as
// soon as they decide it whether they make a head, and why not.
//
// The head ends at the first CR LF CR LF; inside it a line may also end in a
// bare LF. Lines without a colon (or with nothing before it) are skipped.
// A folded line (one that starts with a space or a tab) is refused rather
// than read as a field of its own, and so is a request line without three
// non-empty parts or without an HTTP/1 version.
class RequestHeadReader {
public:
    enum class Status {
        needMore, // nothing decided yet
        complete, // head() holds it; takeRest() what followed the blank line
        error,    // error() says why
    };
    enum class Error { none, tooLarge, badRequestLine, foldedLine };

    explicit RequestHeadReader(qsizetype maxBytes = maxHeadBytes) : m_max(maxBytes) {}

    // Adds bytes and reads as far as they go. Once the status is no longer
    // needMore it stays, and later bytes are not kept.
    Status feed(QByteArrayView bytes);

    Status status() const { return m_status; }
    Error error() const { return m_error; }
    const RequestHead &head() const { return m_head; }
    // The head's length in bytes, blank line included (complete only).
    qsizetype headBytes() const { return m_headBytes; }
    // Bytes held that are not part of the head (what a client sent behind it).
    QByteArray takeRest();
    qsizetype buffered() const { return m_buffer.size(); }
    qsizetype maxBytes() const { return m_max; }

private:
    void read();
    void fail(Error error);

    qsizetype m_max;
    QByteArray m_buffer;
    qsizetype m_scanned = 0; // bytes already searched for the end of the head
    qsizetype m_headBytes = 0;
    Status m_status = Status::needMore;
    Error m_error = Error::none;
    RequestHead m_head;
};

} // namespace tw::http
