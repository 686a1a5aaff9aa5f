// The phone's file client for the side-by-side benchmark, against a running
// desktop program on HOST (its real ports). It says hello like the phone
// does, so the desktop serves it, and keeps the control connection open
// while it moves the bytes:
//   tw_files_bench_client HOST download REMOTE_PATH LOCAL_FOLDER
//   tw_files_bench_client HOST upload   LOCAL_PATH REMOTE_FOLDER NAME
//   tw_files_bench_client HOST stream   COMMAND
// Prints "<bytes> <seconds> <cpu seconds>" for the transfer alone (the
// handshake is not timed).

#include "phone/connection_service.h"
#include "phone/files/file_transfer_client.h"
#include "platform/preferences_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>

using namespace tw;

namespace {

QElapsedTimer g_clock;
double g_cpuStart = 0;
qint64 g_bytes = 0;

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void finish(bool ok, const QString &error = {})
{
    if (ok)
        std::printf("%lld %.3f %.3f\n", static_cast<long long>(g_bytes), g_clock.nsecsElapsed() / 1e9,
                    cpuSeconds() - g_cpuStart);
    else
        std::fprintf(stderr, "failed: %s\n", qPrintable(error));
    std::fflush(stdout);
    QCoreApplication::exit(ok ? 0 : 1);
}

QCoro::Task<> run(ConnectionService &connection, QStringList args, std::shared_ptr<StreamCommandHandle> &handle)
{
    if (!co_await connection.connect(args[1])) {
        finish(false, QStringLiteral("no handshake with the desktop: ") + connection.errorMessage());
        co_return;
    }
    // A desktop that paired with us is reached with TLS, as the phone's tools do.
    FileTransferClient::Options options;
    options.host = connection.serverIp();
    options.serverKeyId = connection.serverKeyId();
    FileTransferClient client(options);
    const QString mode = args[2];
    g_cpuStart = cpuSeconds();
    g_clock.start();
    if (mode == QLatin1String("stream")) {
        // The output is decoded to text as the terminal would get it, then dropped.
        handle = client.streamCommand(
            args[3], [](const QString &text) { g_bytes += text.size(); },
            [](int code) { finish(code == 0, QStringLiteral("exit %1").arg(code)); },
            [](const FileTransferException &e) { finish(false, e.message()); });
        co_return;
    }
    try {
        if (mode == QLatin1String("download"))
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
    // The phone's settings stay in memory: nothing of the user's is read.
    MemoryPreferencesStore preferences;
    preferences.setValue(QStringLiteral("sound_enabled"), false);
    PreferencesStore::setInstance(&preferences);
    const QStringList args = app.arguments();
    const QString mode = args.value(2);
    if (!((mode == QLatin1String("download") && args.size() == 5)
          || (mode == QLatin1String("upload") && args.size() == 6)
          || (mode == QLatin1String("stream") && args.size() == 4))) {
        std::fprintf(stderr, "usage: see the top of bench_file_client.cpp\n");
        return 2;
    }
    ConnectionService connection;
    std::shared_ptr<StreamCommandHandle> handle;
    auto task = run(connection, args, handle);
    Q_UNUSED(task);
    return app.exec();
}
