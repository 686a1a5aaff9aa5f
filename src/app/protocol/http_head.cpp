/*
 * Collects a request's bytes until the blank line that ends an HTTP head, then splits the head
 * into its request line and its header fields. Bytes after the head stay buffered for takeRest. A
 * failure clears the head and the buffer, so the reader holds nothing afterwards.
 */
#include "protocol/http_head.h"

namespace tw::http {

namespace {

constexpr char kEnd[] = "\r\n\r\n";
constexpr qsizetype kEndSize = 4;

} // namespace

QByteArray RequestHead::value(QByteArrayView name) const
{
    // Searched from the back, so a field sent twice yields its last value. Stored names are lower
    // case, so name must be lower case to match.
    for (auto it = fields.crbegin(); it != fields.crend(); ++it)
        if (it->first == name)
            return it->second;
    return {};
}

QByteArray RequestHead::path() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

RequestHeadReader::Status RequestHeadReader::feed(QByteArrayView bytes)
{
    if (m_status != Status::needMore)
        return m_status;
    m_buffer.append(bytes.data(), bytes.size());
    read();
    return m_status;
}

QByteArray RequestHeadReader::takeRest()
{
    QByteArray rest;
    rest.swap(m_buffer);
    m_scanned = 0;
    return rest;
}

void RequestHeadReader::fail(Error error)
{
    m_error = error;
    m_status = Status::error;
    m_head = {};
    m_buffer.clear();
    m_scanned = 0;
}

void RequestHeadReader::read()
{
    // Only the new bytes are searched, and the three before them that may
    // start the end mark.
    const qsizetype end = m_buffer.indexOf(kEnd, std::max<qsizetype>(0, m_scanned - (kEndSize - 1)));
    if (end < 0) {
        m_scanned = m_buffer.size();
        if (m_buffer.size() > m_max)
            fail(Error::tooLarge);
        return;
    }
    // The limit counts the four-byte mark too, so a head of exactly m_max bytes including the mark
    // is accepted.
    if (end + kEndSize > m_max) {
        fail(Error::tooLarge);
        return;
    }

    const QList<QByteArray> lines = m_buffer.left(end).split('\n');
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    if (request.size() != 3 || request[0].isEmpty() || request[1].isEmpty() || !request[2].startsWith("HTTP/1.")) {
        fail(Error::badRequestLine);
        return;
    }
    RequestHead head{request[0], request[1], request[2], {}};
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &raw = lines[i];
        // Folding is obsolete; unfolding it would let one field hide another.
        if (raw.startsWith(' ') || raw.startsWith('\t')) {
            fail(Error::foldedLine);
            return;
        }
        const QByteArray line = raw.trimmed();
        const qsizetype colon = line.indexOf(':');
        // A line without a colon, or with the colon first, is ignored rather than refused.
        if (colon > 0)
            head.fields.append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    m_head = std::move(head);
    m_headBytes = end + kEndSize;
    m_buffer.remove(0, m_headBytes);
    m_scanned = 0;
    m_status = Status::complete;
}

} // namespace tw::http
