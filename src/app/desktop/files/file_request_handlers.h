#pragma once

// The handler of each request kind; made by makeFileRequestHandler.

#include "desktop/files/file_request_handler.h"
#include "desktop/files/shell_process.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>

struct stat;

namespace tw {

// "TWLIST": one folder's entries.
class ListHandler final : public FileRequestHandler {
public:
    using FileRequestHandler::FileRequestHandler;
    void start(const transfer::FileRequest &request, QByteArray rest) override;
};

// "TWGET": the header, then the file's bytes as the phone takes them.
class DownloadHandler final : public FileRequestHandler {
public:
    using FileRequestHandler::FileRequestHandler;
    ~DownloadHandler() override;
    void start(const transfer::FileRequest &request, QByteArray rest) override;
    void writable() override;
    bool ended() override;

private:
    void pump(QByteArray header = {});
    void closeFile();

    int m_fd = -1;
    qint64 m_left = 0;
};

// "TWSEND": the content goes to a temporary beside the target, which takes
// the target's place only once every announced byte has arrived.
class UploadHandler final : public FileRequestHandler {
public:
    using FileRequestHandler::FileRequestHandler;
    ~UploadHandler() override;
    void start(const transfer::FileRequest &request, QByteArray rest) override;
    bool takesInput() const override { return m_receiving; }
    void readable() override;
    bool ended() override;

    // Temporaries are ".<name>" + this + six letters in the target's folder.
    static constexpr char tempMarker[] = ".tw-upload-";
    static bool isUploadTemp(const QString &name);

private:
    bool store(const char *data, qint64 size);
    void finishSend();
    bool openUpload(const QString &target, QString *error);
    bool openUploadTemp(const QString &target, const struct stat *replaced, QString *error);
    bool adoptUploadFd(int fd, QString *error);
    void discardUpload();

    bool m_receiving = false;
    qint64 m_expected = 0;
    qint64 m_received = 0;
    std::unique_ptr<QFile> m_fileWriter;
    QString m_uploadTemp;   // the temporary being written, if any
    QString m_uploadTarget; // the name it takes when complete
    QByteArray m_chunk;     // one buffer for every read
};

// "TWMKDIR": one new folder.
class MakeDirHandler final : public FileRequestHandler {
public:
    using FileRequestHandler::FileRequestHandler;
    void start(const transfer::FileRequest &request, QByteArray rest) override;
};

// "TWRENAME": a new last component for a file or folder.
class RenameHandler final : public FileRequestHandler {
public:
    using FileRequestHandler::FileRequestHandler;
    void start(const transfer::FileRequest &request, QByteArray rest) override;
};

// "TWHOME": the folder the phone opens first.
class HomeHandler final : public FileRequestHandler {
public:
    using FileRequestHandler::FileRequestHandler;
    void start(const transfer::FileRequest &request, QByteArray rest) override;
};

// "TWCMD": a shell command's output between the start line and the trailer.
class CommandHandler final : public FileRequestHandler {
public:
    using FileRequestHandler::FileRequestHandler;
    ~CommandHandler() override;
    void start(const transfer::FileRequest &request, QByteArray rest) override;
    void writable() override;
    bool ended() override;

private:
    void pump();
    void onExited(int code);
    void onFinished();

    std::unique_ptr<ShellProcess> m_shell;
    QByteArray m_token;
    bool m_counted = false; // holds one of the server's command places
    bool m_connectionOver = false;
};

} // namespace tw
