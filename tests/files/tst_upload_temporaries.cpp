// An upload's temporary outlives a desktop that is killed halfway through
// the upload; the phone's listing hides it, so only the desktop can clean
// up. A real server process is killed with SIGKILL mid-upload, and the next
// start removes exactly that temporary: not a look-alike it did not make,
// not a file that took the temporary's name since, and not the temporary of
// an upload still running.
#include "file_test_support.h"
#include "log_capture.h"
#include "desktop/files/file_transfer_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <cstdio>
#include <sys/stat.h>

using namespace tw;
using namespace tw::test;

namespace {

QStringList uploadTemporaries(const QString &folder)
{
    QStringList found;
    for (const QString &name : QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (name.contains(QLatin1String(".tw-upload-")))
            found.append(name);
    return found;
}

qint64 sizeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_size) : -1;
}

// The child: a file server keeping its list at argv[2], serving loopback,
// that prints its port and runs until killed.
int serve(const QString &registry)
{
    FileTransferServer::Options options;
    const auto ports = freePorts(2);
    options.filePort = ports[0];
    options.commandPort = ports[1];
    options.bindAddress = QHostAddress::LocalHost;
    options.uploadRegistryPath = registry;
    FileTransferServer server(options);
    server.allowClient(QStringLiteral("127.0.0.1"));
    const QString error = QCoro::waitFor(server.start());
    if (!error.isEmpty()) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    std::printf("%u\n", server.filePort());
    std::fflush(stdout);
    return QCoreApplication::exec();
}

} // namespace

class TestUploadTemporaries : public QObject {
    Q_OBJECT
private slots:
    void init();
    void leftoverOfAKilledServerIsRemovedAtStart();
    void aRunningUploadKeepsItsTemporary();

private:
    QString p(const QString &rel) const { return m_dir->filePath(rel); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void TestUploadTemporaries::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir().mkpath(p("dir")));
    QVERIFY(QDir().mkpath(p("settings")));
}

void TestUploadTemporaries::leftoverOfAKilledServerIsRemovedAtStart()
{
    const QString registry = p("settings/upload-temporaries");
    // Names that look like temporaries but were never made by an upload.
    writeFile(p("dir/.notes.txt.tw-upload-AbC123"), "the user's own");
    writeFile(p("dir/report.pdf"), "a finished file");

    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({QStringLiteral("--serve"), registry});
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start();
    QVERIFY(child.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(child.canReadLine() || child.state() != QProcess::Running, 20000);
    const quint16 port = child.readLine().trimmed().toUShort();
    QVERIFY(port > 0);

    // Two uploads, 3 MiB announced and 1 MiB sent: their content sits in hidden temporaries.
    QStringList uploaded;
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int n = 0; n < 2; ++n) {
        clients.push_back(std::make_unique<RawClient>(port));
        QVERIFY(clients.back()->connected);
        const QString name = QStringLiteral("big%1.bin").arg(n);
        clients.back()->send(word("TWSEND") + enc(p("dir")) + enc(name) + "3145728\n" + QByteArray(1024 * 1024, 'x'));
        QVERIFY(clients.back()->flushed(15000));
        QStringList temps;
        // The server may still hold the last few KiB in its file buffer.
        QTRY_VERIFY_WITH_TIMEOUT((temps = uploadTemporaries(p("dir"))).filter(name).size() == 1
                                     && sizeOf(p("dir/") + temps.filter(name).first()) >= 1024 * 1024 - 64 * 1024,
                                 20000);
        uploaded << temps.filter(name).first();
    }
    // The desktop dies without a chance to clean up.
    ::kill(pid_t(child.processId()), SIGKILL);
    QVERIFY(child.waitForFinished(10000));
    QCOMPARE(uploadTemporaries(p("dir")).size(), 3);
    const qint64 leftoverBytes = sizeOf(p("dir/") + uploaded[0]);

    // The second leftover is replaced by another file of the same name
    // since: not the file the upload made, so it stays.
    const QString replaced = p("dir/") + uploaded[1];
    // Moved away rather than removed: a removed file's inode number may be
    // given straight to the next new file, which would make it look unchanged.
    QVERIFY(QFile::rename(replaced, p("dir/moved-away")));
    writeFile(p("dir/placeholder"), "someone else's");
    QVERIFY(QFile::rename(p("dir/placeholder"), replaced));

    LogCapture log;
    FileTransferServer::Options options;
    options.uploadRegistryPath = registry;
    ServerFixture fixture(options);
    QVERIFY2(fixture.error.isEmpty(), qPrintable(fixture.error));
    QCOMPARE(uploadTemporaries(p("dir")), (QStringList{uploaded[1], QStringLiteral(".notes.txt.tw-upload-AbC123")}));
    QCOMPARE(readFile(replaced), QByteArray("someone else's"));
    QCOMPARE(readFile(p("dir/.notes.txt.tw-upload-AbC123")), QByteArray("the user's own"));
    QCOMPARE(readFile(p("dir/report.pdf")), QByteArray("a finished file"));
    QCOMPARE(log.count("[TW-FILES] Removed a stale upload temporary: "), 1);
    QVERIFY(log.contains(QStringLiteral("[TW-FILES] Removed a stale upload temporary: %1 (%2 bytes)")
                             .arg(p("dir/") + uploaded[0]).arg(leftoverBytes)));
    // The list is of the user's alone, like the settings beside it.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(registry).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));

    // Done with: a later start finds nothing more to do.
    fixture.server.reset();
    log.clear();
    ServerFixture next(options);
    QVERIFY(next.error.isEmpty());
    QCOMPARE(log.count("Removed a stale upload temporary"), 0);
    QCOMPARE(uploadTemporaries(p("dir")).size(), 2);
}

void TestUploadTemporaries::aRunningUploadKeepsItsTemporary()
{
    const QString registry = p("settings/upload-temporaries");
    FileTransferServer::Options options;
    options.uploadRegistryPath = registry;
    ServerFixture first(options);
    QVERIFY(first.error.isEmpty());
    RawClient client(first.filePort());
    QVERIFY(client.connected);
    const QByteArray content(256 * 1024, 'y');
    client.send(word("TWSEND") + enc(p("dir")) + enc("slow.bin") + "524288\n" + content);
    QTRY_VERIFY_WITH_TIMEOUT(first.usage.receivedBytes() >= content.size(), 15000);
    QCOMPARE(uploadTemporaries(p("dir")).size(), 1);

    // Another server of this process starts (the phone reconnected): the
    // upload under way is not a leftover.
    LogCapture log;
    ServerFixture second(options);
    QVERIFY(second.error.isEmpty());
    QCOMPARE(log.count("Removed a stale upload temporary"), 0);
    QCOMPARE(uploadTemporaries(p("dir")).size(), 1);

    client.send(content);
    QVERIFY(client.readAll(15000).startsWith(transfer::okResult));
    QTRY_COMPARE_WITH_TIMEOUT(sizeOf(p("dir/slow.bin")), qint64(512 * 1024), 15000);
    QCOMPARE(uploadTemporaries(p("dir")), QStringList());
    // Finished uploads leave nothing listed for a later start.
    second.server.reset();
    ServerFixture third(options);
    QCOMPARE(log.count("Removed a stale upload temporary"), 0);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--serve")
        return serve(QString::fromLocal8Bit(argv[2]));
    TestUploadTemporaries test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_upload_temporaries.moc"
