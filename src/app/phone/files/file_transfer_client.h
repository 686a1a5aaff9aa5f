#pragma once

#include "protocol/transfer.h"
#include "protocol/transfer_reply.h"

#include <QByteArray>
#include <QList>
#include <QPointer>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

namespace tw {

class Clock;
class ClientChannels;
class Identity;

// A failed file or command operation; what() and message() are the text
// meant for the user.
class FileTransferException : public std::exception {
public:
    enum class Kind {
        protocol,   // the PC's error reply or an unexpected reply
        connection, // could not connect
        timeout,    // a wait ran out
        parse,      // a reply of the wrong shape
        file,       // a local file could not be read or written
    };

    explicit FileTransferException(QString message, Kind kind = Kind::protocol);
    const QString &message() const { return m_message; }
    Kind kind() const { return m_kind; }
    const char *what() const noexcept override { return m_utf8.constData(); }

private:
    QString m_message;
    Kind m_kind;
    QByteArray m_utf8;
};

struct CmdResult {
    QString output;
    int exitCode = -1;
};

// A running streamed command. cancel() closes its connection; the exit
// callback then gets -1.
class StreamCommandHandle {
public:
    bool cancelled() const { return m_cancelled; }
    void cancel();

private:
    friend class FileTransferClient;
    bool m_cancelled = false;
    QPointer<ClientChannels> m_channels;
};

// The phone side of the file and command service. Every operation uses a
// connection of its own; failures are thrown as FileTransferException.
class FileTransferClient {
public:
    struct Options {
        QString host;
        quint16 filePort = transfer::filePort;
        quint16 commandPort = transfer::commandPort;
        Clock *clock = nullptr; // the system clock when null
        // The key of the desktop paired with: every connection is TLS and a
        // desktop showing another key is refused. Empty: plain (a desktop
        // that speaks only version 1).
        QByteArray serverKeyId;
        // This phone's key pair for TLS; the process's when null.
        const Identity *identity = nullptr;
    };

    using Progress = std::function<void(qint64 done, qint64 total)>;
    using OutputCallback = std::function<void(const QString &text)>;
    using ExitCallback = std::function<void(int code)>;
    using ErrorCallback = std::function<void(const FileTransferException &error)>;

    explicit FileTransferClient(QString host);
    explicit FileTransferClient(Options options);

    const QString &host() const { return m_options.host; }
    quint16 filePort() const { return m_options.filePort; }

    // A download is written to a hidden part file beside its target and
    // renamed to the target only when complete; a failed one removes it.
    static constexpr char partSuffix[] = ".twpart";
    // Removes the part files a killed program left in folder (not those of
    // downloads running now); returns how many.
    static int removePartialDownloads(const QString &folder);

    // Entries arrived since the last call, in wire order: folders, then files.
    using ListingBatch = std::function<void(QList<RemoteDir> dirs, QList<RemoteFile> files)>;

    // Keeps the first maxEntries entries and counts the rest.
    QCoro::Task<RemoteListing> listFiles(QString path, qsizetype maxEntries = defaultMaxEntries);
    // The same, read as it arrives: the entries go to onBatch chunk by chunk
    // (the event loop runs between chunks) and the result holds the path,
    // the parent and the counts but no entries.
    QCoro::Task<RemoteListing> listFiles(QString path, ListingBatch onBatch,
                                         qsizetype maxEntries = defaultMaxEntries);
    QCoro::Task<> downloadFile(QString remotePath, QString localFolder, Progress progress = {});
    QCoro::Task<> uploadFile(QString localPath, QString remoteFolder, QString remoteName,
                             Progress progress = {});
    QCoro::Task<> createFolder(QString parentPath, QString name);
    QCoro::Task<> renameItem(QString path, QString newName);
    // The desktop user's home folder, where browsing starts; "/" from a
    // desktop that does not know the request (or has no home to give).
    QCoro::Task<QString> homeFolder();
    QCoro::Task<CmdResult> runCommand(QString command);
    // Starts the command and returns at once. Exactly one of onExit and
    // onError is called, after the connection is closed; onOutput only before.
    std::shared_ptr<StreamCommandHandle> streamCommand(QString command, OutputCallback onOutput,
                                                       ExitCallback onExit, ErrorCallback onError);

    // Waits, all per single wait.
    static constexpr int connectTimeoutMs = 8000;
    static constexpr int replyTimeoutMs = 20000;
    static constexpr int chunkTimeoutMs = 30000;
    static constexpr int sliceMs = 2000;
    static constexpr int exitLineTimeoutMs = 5000;
    static constexpr qint64 uploadChunk = 256 * 1024;
    static constexpr qint64 highWater = 256 * 1024;
    // The most a download takes from the connection at once.
    static constexpr qint64 downloadChunk = 1024 * 1024;
    // What the phone keeps of one folder.
    static constexpr qsizetype defaultMaxEntries = 10000;
    // Past this many bytes of one listing the phone stops counting entries.
    static constexpr qint64 maxListingBytes = 256 * 1024 * 1024;

private:
    static QCoro::Task<> streamLoop(Options options, QString command,
                                    std::shared_ptr<StreamCommandHandle> handle,
                                    OutputCallback onOutput, ExitCallback onExit,
                                    ErrorCallback onError);

    Options m_options;
};

} // namespace tw
