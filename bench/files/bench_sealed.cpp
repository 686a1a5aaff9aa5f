// Both ends of the file service as separate programs on loopback, plain and
// TLS, for run_sealed.sh. Keys live in INI files so the two ends can pin
// each other:
//   tw_files_bench_sealed key      INI                      prints the key id (made on first use)
//   tw_files_bench_sealed serve    INI FILEPORT CMDPORT KEY  serves 127.0.0.1 (KEY "-": plain only)
//   tw_files_bench_sealed download INI FILEPORT KEY REMOTE_PATH LOCAL_FOLDER
//   tw_files_bench_sealed upload   INI FILEPORT KEY LOCAL_PATH REMOTE_FOLDER NAME
// For the client KEY is the desktop's ("-": plain). The client prints
// "<bytes> <seconds> <cpu seconds>" for the transfer.

#include "core/memory_tuning.h"
#include "desktop/files/file_transfer_server.h"
#include "phone/files/file_transfer_client.h"
#include "platform/preferences_store.h"
#include "security/identity.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdio>
#include <qcoro/qcorotask.h>
#include <sys/resource.h>

using namespace tw;

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

QByteArray keyArg(const QString &arg)
{
    return arg == QLatin1String("-") ? QByteArray() : QByteArray::fromHex(arg.toLatin1());
}

QCoro::Task<> move(FileTransferClient::Options options, QStringList args)
{
    FileTransferClient client(options);
    qint64 bytes = 0;
    QElapsedTimer clock;
    const double cpu0 = cpuSeconds();
    clock.start();
    try {
        if (args[1] == QLatin1String("download"))
            co_await client.downloadFile(args[5], args[6], [&bytes](qint64 done, qint64) { bytes = done; });
        else
            co_await client.uploadFile(args[5], args[6], args[7], [&bytes](qint64 done, qint64) { bytes = done; });
        std::printf("%lld %.3f %.3f\n", static_cast<long long>(bytes), clock.nsecsElapsed() / 1e9, cpuSeconds() - cpu0);
        std::fflush(stdout);
        QCoreApplication::exit(0);
    } catch (const FileTransferException &e) {
        std::fprintf(stderr, "failed: %s\n", qPrintable(e.message()));
        QCoreApplication::exit(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    tw::keepTransferBuffersInHeap();
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (!((mode == QLatin1String("key") && args.size() == 3) || (mode == QLatin1String("serve") && args.size() == 6)
          || (mode == QLatin1String("download") && args.size() == 7)
          || (mode == QLatin1String("upload") && args.size() == 8))) {
        std::fprintf(stderr, "usage: see the top of bench_sealed.cpp\n");
        return 2;
    }
    SettingsPreferencesStore store(args[2]);
    QString error;
    const std::optional<Identity> identity = Identity::loadOrCreate(&store, mode, &error);
    if (!identity) {
        std::fprintf(stderr, "no key pair: %s\n", qPrintable(error));
        return 1;
    }
    if (mode == QLatin1String("key")) {
        std::printf("%s\n", identity->keyId().toHex().constData());
        return 0;
    }
    if (mode == QLatin1String("serve")) {
        FileTransferServer::Options options;
        options.filePort = quint16(args[3].toUInt());
        options.commandPort = quint16(args[4].toUInt());
        options.bindAddress = QHostAddress::LocalHost;
        options.identity = &*identity;
        FileTransferServer server(options);
        server.allowClient(QStringLiteral("127.0.0.1"), keyArg(args[5]));
        error = QCoro::waitFor(server.start());
        if (!error.isEmpty()) {
            std::fprintf(stderr, "%s\n", qPrintable(error));
            return 1;
        }
        return app.exec();
    }
    FileTransferClient::Options options;
    options.host = QStringLiteral("127.0.0.1");
    options.filePort = quint16(args[3].toUInt());
    options.serverKeyId = keyArg(args[4]);
    options.identity = &*identity;
    auto task = move(options, args);
    Q_UNUSED(task);
    return app.exec();
}
