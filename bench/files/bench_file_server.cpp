// The file and command server on loopback for the side-by-side benchmark:
//   tw_files_bench_server FILE_PORT CMD_PORT
// Serves 127.0.0.1 only; prints "ready" once listening; runs until killed.

#include "desktop/files/file_transfer_server.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <qcoro/qcorotask.h>

using namespace tw;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: %s FILE_PORT CMD_PORT\n", argv[0]);
        return 2;
    }
    FileTransferServer::Options options;
    options.filePort = quint16(args[1].toUInt());
    options.commandPort = quint16(args[2].toUInt());
    options.bindAddress = QHostAddress::LocalHost;
    FileTransferServer server(options);
    server.allowClient(QStringLiteral("127.0.0.1"));
    QCoro::connect(server.start(), &server, [](const QString &error) {
        if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            QCoreApplication::exit(1);
            return;
        }
        std::printf("ready\n");
        std::fflush(stdout);
    });
    return app.exec();
}
