/*
 * Turns one connection's bytes into a single file request by taking whole lines from a growing
 * buffer. The word line picks the request kind and which line phases follow. The reader stops at
 * its first decision: a finished request, an error reply or a drop. After that it keeps no further
 * bytes. Whatever remains buffered after a finished request is the start of an upload, which
 * takeRest hands over.
 */
#include "protocol/file_request.h"

#include "core/utf8.h"

namespace tw::transfer {

namespace {

// A name or path line; base64url that does not decode reads as "".
QString decodedLine(const QByteArray &line)
{
    // An undecodable line reads as the empty string, which the folder phase then refuses.
    return TWTransfer::decodeName(line).value_or(QString());
}

} // namespace

FileRequestReader::Status FileRequestReader::feed(QByteArray bytes)
{
    if (m_status != Status::needMore)
        return m_status;
    // An empty buffer takes the moved bytes as they are instead of appending a copy.
    if (m_buffer.isEmpty())
        m_buffer = std::move(bytes);
    else
        m_buffer.append(bytes);
    read();
    return m_status;
}

QByteArray FileRequestReader::takeRest()
{
    QByteArray rest;
    rest.swap(m_buffer);
    return rest;
}

FileRequestReader::Status FileRequestReader::replyWith(const char *text)
{
    m_reply = QString::fromLatin1(text);
    m_status = Status::reply;
    // The buffer is dropped because nothing after an error reply is read.
    m_buffer.clear();
    return m_status;
}

FileRequestReader::Status FileRequestReader::dropFor(DropReason reason)
{
    m_dropReason = reason;
    m_status = Status::drop;
    m_buffer.clear();
    return m_status;
}

void FileRequestReader::read()
{
    // Loops one line at a time until a decision is made or no whole line is buffered. Any line
    // longer than m_maxLine drops the connection.
    while (m_status == Status::needMore) {
        TakenLine taken = takeLine(m_buffer, m_maxLine);
        if (taken.status == LineStatus::tooLong) {
            dropFor(DropReason::lineTooLong);
            return;
        }
        if (taken.status == LineStatus::needMore)
            return;
        const QByteArray &line = taken.line;
        switch (m_phase) {
        case Phase::word: {
            const auto word = decodeUtf8Strict(line);
            if (!word) {
                dropFor(DropReason::wordNotUtf8);
                return;
            }
            // Exact words: no trimming, a carriage return makes it unknown.
            static const struct {
                const char *word;
                FileRequest::Kind kind;
                Phase next;
            } words[] = {
                {wordList, FileRequest::Kind::list, Phase::path},
                {wordGet, FileRequest::Kind::get, Phase::path},
                {wordCmd, FileRequest::Kind::cmd, Phase::path},
                {wordSend, FileRequest::Kind::send, Phase::folder},
                {wordMkdir, FileRequest::Kind::mkdir, Phase::folder},
                {wordRename, FileRequest::Kind::rename, Phase::folder},
                {wordHome, FileRequest::Kind::home, Phase::word},
            };
            bool known = false;
            for (const auto &w : words) {
                if (*word == QLatin1String(w.word)) {
                    m_request.kind = w.kind;
                    m_phase = w.next;
                    known = true;
                    break;
                }
            }
            // An unknown word earns an error reply, whereas a word that is not UTF-8 drops the
            // connection without one.
            if (!known) {
                replyWith("ERR:Unknown command");
                return;
            }
            if (m_request.kind == FileRequest::Kind::home) {
                m_status = Status::request; // no more lines
                return;
            }
            break;
        }
        case Phase::path:
            // list, get and cmd are complete after their one line, even when it decoded to empty.
            m_request.path = decodedLine(line);
            m_status = Status::request;
            return;
        case Phase::folder:
            m_request.path = decodedLine(line);
            if (m_request.path.isEmpty()) {
                replyWith("ERR:Invalid folder");
                return;
            }
            m_phase = Phase::name;
            break;
        case Phase::name: {
            const QString typed = decodedLine(line);
            const auto name = cleanName(typed);
            // A new folder or a new name is made exactly as typed, or not at all.
            const bool exact = m_request.kind != FileRequest::Kind::send;
            // send accepts whatever cleanName makes of the typed name. mkdir and rename also
            // refuse a name that nameProblem objects to.
            if (!name || (exact && !nameProblem(typed).isEmpty())) {
                replyWith("ERR:Invalid file name");
                return;
            }
            m_request.name = *name;
            if (m_request.kind != FileRequest::Kind::send) {
                m_status = Status::request;
                return;
            }
            m_phase = Phase::size;
            break;
        }
        case Phase::size: {
            // Bytes that are not UTF-8 drop the connection instead of getting the invalid-size
            // reply.
            if (!decodeUtf8Strict(line)) {
                dropFor(DropReason::sizeNotUtf8);
                return;
            }
            const auto size = parseSize(line);
            if (!size) {
                replyWith("ERR:Invalid size");
                return;
            }
            m_request.size = *size;
            // Bytes after the size line stay in m_buffer as the upload's first bytes.
            m_status = Status::request;
            return;
        }
        }
    }
}

} // namespace tw::transfer
