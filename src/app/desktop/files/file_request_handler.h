#pragma once

// One request of the file and command protocol, served once its lines have
// been read. The connection frames the request and keeps its output bounded;
// a handler only makes the reply.

#include "protocol/file_request.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <memory>

namespace tw {

struct FileServerContext;

// A handler's view of its connection.
class FileReplyChannel {
public:
    virtual FileServerContext &context() = 0;
    // The phone's address.
    virtual QString peer() const = 0;

    // Queues bytes for the phone, counted as sent.
    virtual void send(QByteArrayView bytes) = 0;
    // Whether more may be queued now; writable() follows once it may again.
    virtual bool hasRoom() const = 0;
    // The reply is complete: the connection ends once it has left.
    virtual void endReply() = 0;
    // Ends the connection now, sending nothing more.
    virtual void drop() = 0;

    // Moves up to max bytes from the file's current offset straight to the
    // phone, after head (sent first, once). Stops where the phone's side is
    // full; writable() follows once there is room again.
    struct FileSend {
        qint64 moved = 0; // file bytes moved
        bool ended = false; // the file had fewer bytes
        int error = 0;      // errno of a failure, else 0
    };
    virtual FileSend sendFile(int fd, qint64 max, QByteArrayView head = {}) = 0;

    // Takes up to max of the bytes the phone sent after the request, counted
    // as received: the number taken, 0 when none are there now. Bytes a
    // handler leaves unread wait (the phone is held back) until it reads.
    virtual qint64 read(char *data, qint64 max) = 0;

    // A handler whose work outlived its connection has finished it.
    virtual void handlerDone() = 0;

    // The text and a line feed (unless it ends in one), then endReply().
    void replyLine(const QString &text);

protected:
    ~FileReplyChannel() = default;
};

class FileRequestHandler {
public:
    explicit FileRequestHandler(FileReplyChannel &channel) : m_channel(channel) {}
    virtual ~FileRequestHandler() = default;
    FileRequestHandler(const FileRequestHandler &) = delete;
    FileRequestHandler &operator=(const FileRequestHandler &) = delete;

    // The request's lines have been read; rest holds the bytes that came
    // after them (an upload's first content).
    virtual void start(const transfer::FileRequest &request, QByteArray rest) = 0;
    // Whether bytes from the phone are for this handler now; when not, they
    // are only counted.
    virtual bool takesInput() const { return false; }
    // Bytes from the phone are there to read().
    virtual void readable() {}
    // The output has room again.
    virtual void writable() {}
    // The connection is over, its reply sent or the phone gone. False when
    // something of the request is still to be ended (a command's
    // processes): handlerDone() follows once it is.
    virtual bool ended() { return true; }

protected:
    FileReplyChannel &channel() { return m_channel; }

private:
    FileReplyChannel &m_channel;
};

// The handler of one kind of request.
std::unique_ptr<FileRequestHandler> makeFileRequestHandler(transfer::FileRequest::Kind kind,
                                                           FileReplyChannel &channel);

} // namespace tw
