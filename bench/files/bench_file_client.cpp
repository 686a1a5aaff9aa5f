// The phone's file client for the side-by-side benchmark:
//   tw_files_bench_client download FILE_PORT REMOTE_PATH LOCAL_FOLDER
//   tw_files_bench_client upload   FILE_PORT LOCAL_PATH REMOTE_FOLDER NAME
//   tw_files_bench_client stream   CMD_PORT COMMAND
// Prints "<bytes> <seconds>" on success.

#include "phone/files/file_transfer_client.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

QElapsedTimer g_clock;
qint64 g_bytes = 0;

void finish(bool ok, const QString &error = {})
{
    if (ok)
        std::printf("%lld %.3f\n", static_cast<long long>(g_bytes), g_clock.nsecsElapsed() / 1e9);
    else
        std::fprintf(stderr, "failed: %s\n", qPrintable(error));
    std::fflush(stdout);
    QCoreApplication::exit(ok ? 0 : 1);
}

QCoro::Task<> moveFile(FileTransferClient client, QStringList args)
{
    try {
        if (args[1] == QLatin1String("download"))
            co_await client.downloadFile(args[3], args[4], [](qint64 done, qint64) { g_bytes = done; });
        else
            co_await client.uploadFile(args[3], args[4], args[5], [](qint64 done, qint64) { g_bytes = done; });
        finish(true);
    } catch (const FileTransferException &e) {
        finish(false, e.message());
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (!((mode == QLatin1String("download") && args.size() == 5)
          || (mode == QLatin1String("upload") && args.size() == 6)
          || (mode == QLatin1String("stream") && args.size() == 4))) {
        std::fprintf(stderr, "usage: see the top of bench_file_client.cpp\n");
        return 2;
    }
    FileTransferClient::Options options;
    options.host = QStringLiteral("127.0.0.1");
    options.filePort = quint16(args[2].toUInt());
    options.commandPort = quint16(args[2].toUInt());
    FileTransferClient client(options);
    g_clock.start();
    std::shared_ptr<StreamCommandHandle> handle;
    if (mode == QLatin1String("stream")) {
        // The output is decoded to text as the terminal would get it, then dropped.
        handle = client.streamCommand(
            args[3], [](const QString &text) { g_bytes += text.size(); },
            [](int code) { finish(code == 0, QStringLiteral("exit %1").arg(code)); },
            [](const FileTransferException &e) { finish(false, e.message()); });
    } else {
        auto task = moveFile(client, args);
        Q_UNUSED(task);
    }
    return app.exec();
}
