#pragma once

// The request side of the file and command protocol, read from a byte
// stream: a word line, then one to three lines depending on the word. Pure,
// no sockets or files, so it can be tested byte for byte and fuzzed.

#include "protocol/transfer.h"

#include <QByteArray>
#include <QString>

namespace tw::transfer {

struct FileRequest {
    enum class Kind { list, get, cmd, send, mkdir, rename, home };
    Kind kind = Kind::list;
    // list, get: the path; cmd: the command; send, mkdir: the folder;
    // rename: the item. A line that does not decode reads as "".
    QString path;
    // send: the name, reduced to its last component; mkdir, rename: the
    // name, refused when it is more than one component.
    QString name;
    // send: the announced content length.
    qint64 size = 0;
};

// Fed the bytes of one connection in whatever pieces they arrive, says as
// early as possible whether they make a request, an error reply, or a reason
// to drop the connection without one.
class FileRequestReader {
public:
    enum class Status {
        needMore, // nothing decided yet
        request,  // request() is complete; takeRest() holds what followed it
        reply,    // answer with reply() and close
        drop,     // close without a reply; dropReason() says why
    };
    enum class DropReason { none, lineTooLong, wordNotUtf8, sizeNotUtf8 };

    explicit FileRequestReader(qsizetype maxLine = maxRequestLine) : m_maxLine(maxLine) {}

    // Adds bytes and reads as far as they go. Once the status is no longer
    // needMore it stays, and later bytes are not kept.
    Status feed(QByteArray bytes);

    Status status() const { return m_status; }
    const FileRequest &request() const { return m_request; }
    // The error reply without its line feed, e.g. "ERR:Invalid size".
    const QString &reply() const { return m_reply; }
    DropReason dropReason() const { return m_dropReason; }
    qsizetype maxLine() const { return m_maxLine; }
    // Bytes held that are not part of the request (an upload's first bytes).
    QByteArray takeRest();
    qsizetype buffered() const { return m_buffer.size(); }

private:
    enum class Phase { word, path, folder, name, size };

    void read();
    Status replyWith(const char *text);
    Status dropFor(DropReason reason);

    qsizetype m_maxLine;
    QByteArray m_buffer;
    Phase m_phase = Phase::word;
    Status m_status = Status::needMore;
    DropReason m_dropReason = DropReason::none;
    FileRequest m_request;
    QString m_reply;
};

} // namespace tw::transfer
