// A phone that downloads one file and exits: download_child <port> <folder> <remote path>.
// Tests kill it part-way to see what a killed phone leaves behind.
#include "phone/files/file_transfer_client.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

using namespace tw;

namespace {

QCoro::Task<> download(FileTransferClient::Options options, QString folder, QString path)
{
    int code = 0;
    try {
        co_await FileTransferClient(options).downloadFile(path, folder);
    } catch (const FileTransferException &e) {
        std::fprintf(stderr, "download failed: %s\n", e.what());
        code = 1;
    }
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: download_child <port> <folder> <remote path>\n");
        return 2;
    }
    FileTransferClient::Options options;
    options.host = QStringLiteral("127.0.0.1");
    options.filePort = quint16(args[1].toUInt());
    QTimer::singleShot(0, [&] { download(options, args[2], args[3]); });
    return app.exec();
}
