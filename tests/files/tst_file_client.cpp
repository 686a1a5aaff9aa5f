/*
 * Drives the phone's file client against a real FileTransferServer on loopback ports, in plain and
 * TLS form, and against hand-made peers that give odd, short or silent replies: FakeDesktop, bare
 * QTcpServers and a child process that gets killed. Server and client share one thread, so each
 * coroutine task runs through settle() and run(), which catch FileTransferException and spin the
 * event loop until the task ends. init() rebuilds the remote and local folders before every test.
 * Where the client takes a clock, a FakeClock drives its time-outs. Streamed commands report into
 * a StreamRecord, which fails the test if output arrives after the stream has ended.
 */
#include "fake_clock.h"
#include "fake_desktop.h"
#include "file_test_support.h"
#include "log_capture.h"
#include "phone/files/client_channels.h"
#include "phone/files/file_transfer_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

// Seeded, so the same seed always gives the same bytes, and uploads and downloads are checked
// against content that is known in advance.
QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QByteArray bytes(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qsizetype i = 0; i < n; ++i)
        bytes[i] = char(gen.bounded(256));
    return bytes;
}

// sealed: the paired phone (TestKeys::phone()) that expects the test desktop's key.
FileTransferClient clientFor(const ServerFixture &fixture, Clock *clock = nullptr, bool sealed = false)
{
    FileTransferClient::Options options;
    options.host = QStringLiteral("127.0.0.1");
    options.filePort = fixture.filePort();
    options.commandPort = fixture.commandPort();
    options.clock = clock;
    if (sealed) {
        options.identity = &TestKeys::phone();
        options.serverKeyId = TestKeys::desktop().keyId();
    }
    return FileTransferClient(options);
}

QByteArray digest(const QByteArray &bytes)
{
    // A hex SHA-256 is compared instead of the bytes, so a mismatch between megabyte payloads
    // prints two short strings.
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// Rows for tests that run alike over both forms of the connection.
void addFormRows()
{
    // Each test that calls this in its _data slot runs once in plain and once over TLS.
    QTest::addColumn<bool>("sealed");
    QTest::newRow("plain") << false;
    QTest::newRow("TLS") << true;
}

// QCoro::waitFor never returns when the task throws, so tasks run inside a
// wrapper that catches, and the event loop spins until it is done.
template<typename T>
QCoro::Task<> settle(QCoro::Task<T> task, std::optional<T> *value,
                     std::optional<FileTransferException> *failure, bool *done)
{
    // The results are written through pointers into an Outcome that run() owns. done is set last,
    // so once a caller sees it, value or failure is already filled in. Any exception other than
    // FileTransferException is not caught here.
    try {
        *value = co_await task;
    } catch (const FileTransferException &e) {
        *failure = e;
    }
    *done = true;
}

// A task without a value has nothing to store, so success is recorded as value == true.
QCoro::Task<> settle(QCoro::Task<> task, std::optional<bool> *value,
                     std::optional<FileTransferException> *failure, bool *done)
{
    try {
        co_await task;
        *value = true;
    } catch (const FileTransferException &e) {
        *failure = e;
    }
    *done = true;
}

// Holds one task's settlement. For void tasks value is a bool that is set only on success. Both
// optionals stay empty when the task has not ended in time.
template<typename T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::optional<FileTransferException> failure;
    bool done = false;
};

template<typename T>
Outcome<T> run(QCoro::Task<T> task, int timeoutMs = 30000)
{
    // The QCoro wrapper starts at once and runs until its first real suspension. qWaitFor then
    // spins the event loop until done or timeoutMs. On a time-out the outcome comes back with done
    // false.
    Outcome<T> outcome;
    auto wrapper = settle(std::move(task), &outcome.value, &outcome.failure, &outcome.done);
    (void)QTest::qWaitFor([&] { return outcome.done; }, timeoutMs);
    return outcome;
}

// The value of a task that must succeed.
template<typename T>
T valueOf(QCoro::Task<T> task)
{
    auto outcome = run(std::move(task));
    // A failure is logged and T{} is returned, so the caller's following comparison fails with the
    // server's message shown.
    if (outcome.failure)
        qWarning() << "unexpected failure:" << outcome.failure->message();
    return outcome.value.value_or(T{});
}

// Whether a task without a value completed without throwing.
bool ok(QCoro::Task<> task)
{
    auto outcome = run(std::move(task));
    if (outcome.failure)
        qWarning() << "unexpected failure:" << outcome.failure->message();
    // True only when the task finished before the time-out and without throwing.
    return outcome.value.has_value();
}

// The exception a task threw, if any.
template<typename T>
std::optional<FileTransferException> failureOf(QCoro::Task<T> task)
{
    // Empty both when the task succeeded and when it timed out, so callers assert has_value() to
    // tell these apart from a failure.
    return run(std::move(task)).failure;
}

// Collects one streamed command. finished() becomes true at the first exit code or error, and most
// callers expect exactly one of them.
struct StreamRecord {
    QString output;
    QList<int> exits;
    QStringList errors;
    bool finished() const { return !exits.isEmpty() || !errors.isEmpty(); }
};

std::shared_ptr<StreamCommandHandle> startStream(FileTransferClient &client, const QString &command,
                                                 StreamRecord &record)
{
    // The callbacks hold record by reference, so record must outlive the stream. The output
    // callback asserts that no text arrives after an exit or an error has been reported.
    return client.streamCommand(
        command,
        [&record](const QString &text) {
            QVERIFY(!record.finished());
            record.output += text;
        },
        [&record](int code) { record.exits.append(code); },
        [&record](const FileTransferException &e) { record.errors.append(e.message()); });
}

} // namespace

class TestFileClient : public QObject {
    Q_OBJECT
private:
    // Every test tree lives below this one temporary directory, which is removed when the test
    // object goes away.
    QTemporaryDir m_tmp;
    QString m_root;

    // The absolute path of rel inside the current test's tree.
    QString p(const QString &rel) const { return m_root + QLatin1Char('/') + rel; }

    // The client's channels opened to a bare peer on loopback; sender is the
    // peer's end of the connection.
    void openToPeer(QTcpServer &peer, ClientChannels &channels, std::unique_ptr<QTcpSocket> &sender)
    {
        QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
        // open() connects the channels to the peer's port. The peer then has to accept the
        // connection before sender can be taken from its queue.
        QCoro::waitFor(channels.open(QStringLiteral("127.0.0.1"), peer.serverPort()));
        QTRY_VERIFY(peer.hasPendingConnections());
        sender.reset(peer.nextPendingConnection());
    }

private slots:
    void initTestCase() { QVERIFY(m_tmp.isValid()); }

    void init()
    {
        // The whole tree is wiped and rebuilt, so no test sees files that an earlier test left
        // behind.
        m_root = m_tmp.path() + "/tree";
        QDir(m_root).removeRecursively();
        QVERIFY(QDir().mkpath(p("remote/sub")));
        QVERIFY(QDir().mkpath(p("local")));
    }

    void listFiles_data() { addFormRows(); }
    void listFiles()
    {
        QFETCH(bool, sealed);
        // The files are written out of order and one folder starts with a capital letter. The
        // checks below show that the listing is sorted by name, not by creation order or byte
        // value: "sub" comes before "Zed".
        writeFile(p("remote/b.txt"), "0123456789");
        writeFile(p("remote/a.txt"), "");
        QVERIFY(QDir().mkpath(p("remote/Zed")));
        ServerFixture fixture({}, true, sealed);
        auto client = clientFor(fixture, nullptr, sealed);
        const RemoteListing listing = valueOf(client.listFiles(p("remote")));
        QCOMPARE(listing.path, p("remote"));
        // The parent of remote is the tree root, which the server reports as an absolute path.
        QCOMPARE(listing.parent, std::optional<QString>(m_root));
        QCOMPARE(listing.dirs.size(), 2);
        QCOMPARE(listing.dirs[0].name, QString("sub"));
        QCOMPARE(listing.dirs[0].path, p("remote/sub"));
        QCOMPARE(listing.dirs[1].name, QString("Zed"));
        QCOMPARE(listing.files.size(), 2);
        QCOMPARE(listing.files[0].name, QString("a.txt"));
        QCOMPARE(listing.files[0].size, 0);
        QCOMPARE(listing.files[1].path, p("remote/b.txt"));
        QCOMPARE(listing.files[1].size, 10);

        // An empty path lists the root "/", which has no parent.
        const RemoteListing root = valueOf(client.listFiles(QString()));
        QCOMPARE(root.path, QString("/"));
        QCOMPARE(root.parent, std::nullopt);
    }

    void serverErrorsBecomeExceptions_data()
    {
        QTest::addColumn<int>("operation");
        QTest::addColumn<QString>("message");
        QTest::newRow("list a missing folder") << 0 << "Folder not found";
        QTest::newRow("mkdir an existing folder") << 1 << "Already exists";
        QTest::newRow("rename a missing item") << 2 << "Not found";
        QTest::newRow("upload into a missing folder") << 3 << "Folder not found";
        QTest::newRow("download a folder") << 4 << "File not found";
        QTest::newRow("blank command") << 5 << "Empty command";
    }
    void serverErrorsBecomeExceptions()
    {
        QFETCH(int, operation);
        QFETCH(QString, message);
        // Three MiB of local data for the upload row, so that row fails at the server's folder
        // check and not because of a missing local file.
        writeFile(p("local/up.bin"), randomBytes(3 * 1024 * 1024, 1));
        ServerFixture fixture;
        auto client = clientFor(fixture);
        std::optional<FileTransferException> failure;
        switch (operation) {
        case 0: failure = failureOf(client.listFiles(p("nope"))); break;
        // Creates "remote" inside the tree root, where it already exists.
        case 1: failure = failureOf(client.createFolder(m_root, "remote")); break;
        case 2: failure = failureOf(client.renameItem(p("nope"), "x")); break;
        case 3: failure = failureOf(client.uploadFile(p("local/up.bin"), p("nope"), "up.bin")); break;
        case 4: failure = failureOf(client.downloadFile(p("remote"), p("local"))); break;
        case 5: failure = failureOf(client.runCommand("   ")); break;
        }
        QVERIFY(failure.has_value());
        QCOMPARE(failure->message(), message);
        QCOMPARE(QString::fromUtf8(failure->what()), message);
        // Every error reply from the server becomes the protocol kind, and the server's text
        // appears both in message() and in what().
        QCOMPARE(failure->kind(), FileTransferException::Kind::protocol);
        // The server closes each connection after its error reply, so none stays open.
        QTRY_COMPARE(fixture.server->openConnections(), 0);
    }

    void downloadWithProgress_data() { addFormRows(); }
    void downloadWithProgress()
    {
        QFETCH(bool, sealed);
        // Eleven bytes past three MiB, so the transfer ends on a partial chunk.
        const QByteArray content = randomBytes(3 * 1024 * 1024 + 11, 2);
        writeFile(p("remote/sub/data.bin"), content);
        ServerFixture fixture({}, true, sealed);
        auto client = clientFor(fixture, nullptr, sealed);
        QList<QPair<qint64, qint64>> calls;
        // The target folder does not exist yet, so the download must create all of it.
        QVERIFY(ok(client.downloadFile(p("remote/sub/data.bin"), p("local/new/folder"),
                                           [&calls](qint64 done, qint64 total) { calls.append({done, total}); })));
        QCOMPARE(digest(readFile(p("local/new/folder/data.bin"))), digest(content));
        QVERIFY(!calls.isEmpty());
        // Each call reports the full size as its total, the done count rises strictly from call to
        // call, and the last call reaches the full size.
        for (qsizetype i = 0; i < calls.size(); ++i) {
            QCOMPARE(calls[i].second, qint64(content.size()));
            if (i > 0)
                QVERIFY(calls[i].first > calls[i - 1].first);
        }
        QCOMPARE(calls.last().first, qint64(content.size()));
    }

    void smallDownloadsArriveWithTheHeader_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("sealed");
        QTest::newRow("empty file") << QByteArray() << false;
        QTest::newRow("few bytes") << QByteArray("tiny\n") << false;
        QTest::newRow("empty file, TLS") << QByteArray() << true;
        QTest::newRow("few bytes, TLS") << QByteArray("tiny\n") << true;
    }
    void smallDownloadsArriveWithTheHeader()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, sealed);
        writeFile(p("remote/small.txt"), content);
        // The local file already exists with other content, and the download must replace it
        // entirely.
        writeFile(p("local/small.txt"), "old content to be replaced");
        ServerFixture fixture({}, true, sealed);
        auto client = clientFor(fixture, nullptr, sealed);
        int calls = 0;
        QVERIFY(ok(client.downloadFile(p("remote/small.txt"), p("local"),
                                           [&calls](qint64, qint64) { ++calls; })));
        QCOMPARE(readFile(p("local/small.txt")), content);
        // All the data arrives together with the header, so no progress is reported, even for the
        // empty file.
        QCOMPARE(calls, 0);
    }

    void shortDownloadFails_data() { addFormRows(); }
    void shortDownloadFails()
    {
        QFETCH(bool, sealed);
        // The file shrinks while it is sent: the server stops short of the
        // announced size and closes.
        const qint64 size = 32 * 1024 * 1024;
        writeFile(p("remote/shrinks.bin"), QByteArray(size, 'z'));
        LogCapture log;
        ServerFixture fixture({}, true, sealed);
        auto client = clientFor(fixture, nullptr, sealed);
        bool truncated = false;
        const auto failure = failureOf(client.downloadFile(
            p("remote/shrinks.bin"), p("local"), [&](qint64, qint64) {
                if (!truncated)
                    truncated = QFile::resize(p("remote/shrinks.bin"), 1024 * 1024);
            }));
        QVERIFY(truncated);
        QVERIFY(failure.has_value());
        // 33554432 is the announced size, 32 × 1024 × 1024. The number of bytes actually received
        // depends on timing, so it is matched as \d+.
        QVERIFY2(QRegularExpression("^Connection closed early \\(\\d+/33554432 bytes\\)$")
                     .match(failure->message())
                     .hasMatch(),
                 qPrintable(failure->message()));
        QVERIFY(log.contains("[TW-FILES] serve error: "));
        // Nothing under the file's name, and no part left beside it.
        QCOMPARE(QDir(p("local")).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    }

    // A phone killed during a download leaves only a hidden part file, and
    // the next start removes it; a download running now keeps its own.
    void killedDownloadLeavesOnlyAPart()
    {
        // The desktop is held in a unique_ptr so that the test can destroy it while a download is
        // still running.
        auto owned = std::make_unique<FakeDesktop>();
        FakeDesktop &desktop = *owned;
        QVERIFY(desktop.ok);
        // 300 MiB announced, 1 MiB sent, then silence with the connection open
        desktop.answer = [](const QByteArray &, const QString &) {
            // close=false: after the 1 MiB the connection stays open and silent, so the download
            // neither finishes nor fails by itself.
            return FakeDesktop::Reply{"OK:{\"size\":314572800}\n" + QByteArray(1024 * 1024, 'p'), false};
        };
        const QString folder = p("local/TW_Downloads");
        QVERIFY(QDir().mkpath(folder));
        writeFile(folder + "/keep.txt", "ours");
        auto parts = [&] {
            // Part files are hidden, so the Hidden filter is needed to list them at all.
            return QDir(folder).entryList({QStringLiteral("*.twpart")}, QDir::Files | QDir::Hidden);
        };

        QProcess phone;
        phone.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // TW_DOWNLOAD_CHILD comes from the build and gives the path of the download_child program.
        phone.start(QStringLiteral(TW_DOWNLOAD_CHILD),
                    {QString::number(desktop.port()), folder, QStringLiteral("/d/big.bin")});
        QVERIFY2(phone.waitForStarted(10000), qPrintable(phone.errorString()));
        // The test waits until the part holds exactly the 1 MiB that was sent, so the child has
        // written everything it received before it is killed.
        QTRY_VERIFY_WITH_TIMEOUT(parts().size() == 1
                                     && QFileInfo(folder + '/' + parts().first()).size() == 1024 * 1024,
                                 30000);
        // A kill gives the child no chance to clean up, so whatever remains is what a killed phone
        // leaves behind.
        phone.kill();
        QVERIFY(phone.waitForFinished(10000));
        QVERIFY(!QFile::exists(folder + "/big.bin"));
        QCOMPARE(parts().size(), 1);
        // The part file is named after the target with a leading dot, which keeps it hidden.
        QVERIFY(parts().first().startsWith(".big.bin."));

        // a download of this process is running while the folder is cleaned
        FileTransferClient::Options options;
        options.host = QStringLiteral("127.0.0.1");
        options.filePort = desktop.port();
        FileTransferClient client(options);
        Outcome<void> running;
        // settle() is used directly instead of run(), so the download keeps running while the
        // folder is cleaned.
        auto task = settle(client.downloadFile("/d/big.bin", folder), &running.value, &running.failure,
                           &running.done);
        // Two parts now exist: the one left by the killed child and the one of the running
        // download.
        QTRY_COMPARE_WITH_TIMEOUT(parts().size(), 2, 30000);
        // Only the dead download's part is removed, and the count of 1 confirms it. The running
        // download's part and keep.txt are left alone.
        QCOMPARE(FileTransferClient::removePartialDownloads(folder), 1);
        QCOMPARE(parts().size(), 1); // the running one's
        QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList{"keep.txt"});
        QVERIFY(!running.done);
        // the desktop goes: the running download fails and takes its part along
        owned.reset();
        QTRY_VERIFY_WITH_TIMEOUT(running.done, 30000);
        QVERIFY(running.failure);
        // 1048576 bytes arrived out of the 314572800 that were announced.
        QCOMPARE(running.failure->message(), QStringLiteral("Connection closed early (1048576/314572800 bytes)"));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"keep.txt"});
    }

    void uploadWithProgress_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("sealed");
        QTest::newRow("empty") << 0 << false;
        QTest::newRow("several chunks") << 3 * 1024 * 1024 + 5 << false;
        QTest::newRow("empty, TLS") << 0 << true;
        QTest::newRow("several chunks, TLS") << 3 * 1024 * 1024 + 5 << true;
    }
    void uploadWithProgress()
    {
        QFETCH(int, size);
        QFETCH(bool, sealed);
        const QByteArray content = randomBytes(size, 3);
        writeFile(p("local/up.bin"), content);
        ServerFixture fixture({}, true, sealed);
        auto client = clientFor(fixture, nullptr, sealed);
        QList<QPair<qint64, qint64>> calls;
        // The name carries non-ASCII characters and a line feed, so it must survive the protocol's
        // name encoding intact.
        QVERIFY(ok(client.uploadFile(p("local/up.bin"), p("remote/sub"), QString::fromUtf8("ünï\ncode.bin"),
                                         [&calls](qint64 done, qint64 total) { calls.append({done, total}); })));
        QCOMPARE(digest(readFile(p(QString::fromUtf8("remote/sub/ünï\ncode.bin")))), digest(content));
        // An empty upload makes no progress calls. Otherwise the last call reports the whole size
        // as both done and total.
        if (size == 0) {
            QVERIFY(calls.isEmpty());
        } else {
            QCOMPARE(calls.last(), qMakePair(qint64(size), qint64(size)));
        }
    }

    void uploadOfMissingLocalFileFailsBeforeConnecting()
    {
        LogCapture log;
        ServerFixture fixture;
        auto client = clientFor(fixture);
        // The local file is missing, so the failure is of the file kind.
        const auto failure = failureOf(client.uploadFile(p("local/none.bin"), p("remote"), "x"));
        QVERIFY(failure.has_value());
        QCOMPARE(failure->kind(), FileTransferException::Kind::file);
        // The server received no bytes at all, so the client never sent anything.
        QCOMPARE(fixture.usage.receivedBytes(), qint64(0));
    }

    void createAndRename_data() { addFormRows(); }
    void createAndRename()
    {
        QFETCH(bool, sealed);
        writeFile(p("remote/a.txt"), "A");
        ServerFixture fixture({}, true, sealed);
        auto client = clientFor(fixture, nullptr, sealed);
        // A folder name with non-ASCII characters and a space must arrive unchanged.
        QVERIFY(ok(client.createFolder(p("remote"), QString::fromUtf8("Neuer Ordner ✓"))));
        QVERIFY(QFileInfo(p(QString::fromUtf8("remote/Neuer Ordner ✓"))).isDir());
        QVERIFY(ok(client.renameItem(p("remote/a.txt"), "b.txt")));
        QCOMPARE(readFile(p("remote/b.txt")), QByteArray("A"));
    }

    // The home folder from a desktop that knows the request, and "/" from one
    // that answers it as an unknown word.
    void homeFolder()
    {
        // The options are built inline so that the fixture gets a home path and keeps its other
        // defaults.
        ServerFixture fixture([&] {
            FileTransferServer::Options o;
            o.homePath = p("remote");
            return o;
        }());
        auto client = clientFor(fixture);
        QCOMPARE(valueOf(client.homeFolder()), p("remote"));

        QTcpServer older;
        QVERIFY(older.listen(QHostAddress::LocalHost, 0));
        QByteArray seen;
        // This server answers the first complete line it receives with an unknown-command error
        // and then closes, as a desktop would that does not know the home request.
        connect(&older, &QTcpServer::newConnection, this, [&] {
            QTcpSocket *s = older.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, s, [s, &seen] {
                seen += s->readAll();
                if (seen.contains('\n')) {
                    s->write("ERR:Unknown command\n");
                    s->disconnectFromHost();
                }
            });
        });
        FileTransferClient::Options o;
        o.host = QStringLiteral("127.0.0.1");
        o.filePort = older.serverPort();
        FileTransferClient oldClient(o);
        // The client turns the unknown-command reply into "/" instead of failing.
        QCOMPARE(valueOf(oldClient.homeFolder()), QStringLiteral("/"));
        // The home request is the word alone, with no path line after it.
        QCOMPARE(seen, QByteArray("TWHOME\n"));
    }

    void runCommand_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("sealed");
        QTest::newRow("output and exit code") << "echo hello; echo err >&2; exit 4" << "hello\nerr\n" << 4 << false;
        QTest::newRow("no output") << "true" << "" << 0 << false;
        QTest::newRow("non-ASCII") << "printf 'Grüße €\\n'" << QString::fromUtf8("Grüße €\n") << 0 << false;
        // A line that looks like an end marker but carries another token passes through as output.
        // Only the client's own token ends the command.
        QTest::newRow("other token in output")
            << "printf 'x\\nTW_END:abcdefghEXIT:0\\ny'" << "x\nTW_END:abcdefghEXIT:0\ny" << 0 << false;
        QTest::newRow("line feeds in the command") << "echo a\necho b" << "a\nb\n" << 0 << false;
        QTest::newRow("output and exit code, TLS") << "echo hello; echo err >&2; exit 4" << "hello\nerr\n" << 4 << true;
        QTest::newRow("other token in output, TLS")
            << "printf 'x\\nTW_END:abcdefghEXIT:0\\ny'" << "x\nTW_END:abcdefghEXIT:0\ny" << 0 << true;
        // More output than the server queues at once: back-pressure over TLS.
        QTest::newRow("a megabyte of output, TLS") << "head -c 1048576 /dev/zero | tr '\\0' a"
                                                   << QString(1048576, QLatin1Char('a')) << 0 << true;
    }
    void runCommand()
    {
        QFETCH(QString, command);
        QFETCH(QString, output);
        QFETCH(int, exitCode);
        QFETCH(bool, sealed);
        ServerFixture fixture({}, true, sealed);
        auto client = clientFor(fixture, nullptr, sealed);
        const CmdResult result = valueOf(client.runCommand(command));
        QCOMPARE(result.output, output);
        QCOMPARE(result.exitCode, exitCode);
    }

    void runCommandTimesOutAfter30sOfSilence()
    {
        FakeClock clock;
        ServerFixture fixture;
        auto client = clientFor(fixture, &clock);
        std::optional<FileTransferException> failure;
        bool done = false;
        auto task = [](FileTransferClient c, std::optional<FileTransferException> *out, bool *flag) -> QCoro::Task<> {
            try {
                // cat waits on its input and never ends, so after "a" the command stays silent
                // forever.
                co_await c.runCommand(QStringLiteral("printf a; cat"));
            } catch (const FileTransferException &e) {
                *out = e;
            }
            *flag = true;
        }(client, &failure, &done);
        // The start line and "a" are out; the client now waits for more.
        QTRY_VERIFY(fixture.usage.sentBytes() >= 19);
        // The client has taken them once it waits 30 s for the next chunk.
        QTRY_COMPARE(clock.msUntilNextTimer(), qint64(29000 + 1000));
        // A time-out would fire inside advance(), which also runs what it posts.
        clock.advance(29000);
        // After 29 s the command has not timed out yet.
        QVERIFY(!done);
        // The last second reaches 30 s, and the time-out fires inside advance().
        clock.advance(1000);
        QTRY_VERIFY(done);
        QVERIFY(failure.has_value());
        QCOMPARE(failure->kind(), FileTransferException::Kind::timeout);
        // Once the client gives up, the server also stops the command.
        QTRY_COMPARE(fixture.server->runningCommands(), 0);
    }

    // The phone's session owns its TLS connections too: when the address
    // is handed to another key (or the phone leaves), what the old key
    // opened is closed and its command ended; the same key again keeps it.
    void newKeyClosesWhatTheOldOneOpened_data()
    {
        QTest::addColumn<int>("next"); // 0 nobody, 1 the same phone, 2 another key
        QTest::addColumn<bool>("kept");
        QTest::newRow("phone left") << 0 << false;
        QTest::newRow("same phone again") << 1 << true;
        QTest::newRow("another key at the same address") << 2 << false;
    }
    void newKeyClosesWhatTheOldOneOpened()
    {
        QFETCH(int, next);
        QFETCH(bool, kept);
        LogCapture log;
        // A sealed fixture: the phone on loopback holds a key and is served only over TLS.
        ServerFixture fixture({}, true, true);
        auto client = clientFor(fixture, nullptr, true);
        const QString go = p("go");
        StreamRecord record;
        // The command prints "first" and then waits until the file go exists, so it only finishes
        // when the test lets it.
        startStream(client, "echo first; while [ ! -e '" + go + "' ]; do sleep 0.05; done; echo second", record);
        // The line feed is held back while it may start the end marker.
        QTRY_COMPARE_WITH_TIMEOUT(record.output, QString("first"), 10000);
        QCOMPARE(fixture.server->runningCommands(), 1);

        // An empty address lets no phone in at all, as when the phone has left.
        if (next == 0)
            fixture.server->allowClient(QString());
        else
            fixture.server->allowClient(QStringLiteral("127.0.0.1"),
                                        (next == 1 ? TestKeys::phone() : TestKeys::stranger()).keyId());
        if (kept) {
            writeFile(go, "");
            QTRY_COMPARE_WITH_TIMEOUT(record.exits, QList<int>{0}, 10000);
            QCOMPARE(record.output, QString("first\nsecond\n"));
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(record.finished(), 10000);
            QVERIFY(!record.output.contains("second"));
            // The closing is logged exactly once, even though the session held a command.
            QCOMPARE(log.count("[TW-FILES] Closing a connection of 127.0.0.1: its phone is no longer connected"), 1);
        }
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server->runningCommands(), 0, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(fixture.server->openConnections(), 0, 10000);
    }

    void streamCommandSurvivesSilence()
    {
        FakeClock clock;
        ServerFixture fixture;
        auto client = clientFor(fixture, &clock);
        const QString go = p("go");
        StreamRecord record;
        auto handle = startStream(
            client, "echo first; while [ ! -e '" + go + "' ]; do sleep 0.02; done; echo second", record);
        // The line feed after "first" is held back, so the output shows "first" alone.
        QTRY_COMPARE(record.output, QString("first"));
        // Ten seconds of silence: five slices pass, each finding the handle live.
        for (int i = 0; i < 5; ++i) {
            QVERIFY(clock.activeTimerCount() >= 1);
            // Each 2 s step uses up one wait slice. The client finds its handle still live and
            // waits again, so nothing ends the stream.
            clock.advance(2000);
            // The slice ran out inside advance() and the loop waits again.
            QTRY_COMPARE(clock.msUntilNextTimer(), qint64(FileTransferClient::sliceMs));
        }
        QVERIFY(!record.finished());
        writeFile(go, "");
        QTRY_COMPARE(record.output, QString("first\nsecond\n"));
        QTRY_COMPARE(record.exits, QList<int>{0});
        QVERIFY(record.errors.isEmpty());
        // Silence alone neither cancels the handle nor reports an error.
        QVERIFY(!handle->cancelled());
    }

    void cancelDuringSilenceEndsQuickly()
    {
        ServerFixture fixture;
        auto client = clientFor(fixture);
        StreamRecord record;
        auto handle = startStream(client, "echo started; sleep 30", record);
        // The line feed waits: it could be the start of the end marker.
        QTRY_COMPARE(record.output, QString("started"));
        QElapsedTimer timer;
        timer.start();
        // The second cancel must add no second exit report, and the checks below confirm that.
        handle->cancel();
        handle->cancel(); // a second cancel does nothing
        QTRY_VERIFY_WITH_TIMEOUT(record.finished(), 2500);
        QVERIFY(timer.elapsed() < 2500);
        // A cancelled stream reports the exit code -1 and no error.
        QCOMPARE(record.exits, QList<int>{-1});
        QVERIFY(record.errors.isEmpty());
        // Cancelling also ends the sleep on the server, so no command is left running.
        QTRY_COMPARE(fixture.server->runningCommands(), 0);
        // A second stream run to its end: the first had every chance to call back again.
        StreamRecord sentinel;
        auto next = startStream(client, "echo after", sentinel);
        QTRY_COMPARE(sentinel.exits, QList<int>{0});
        // After the second stream has run to its end, the first stream still holds its single exit
        // and no error.
        QCOMPARE(record.exits.size(), 1);
        QVERIFY(record.errors.isEmpty());
    }

    void streamCommandDeliversSplitCharactersWhole()
    {
        ServerFixture fixture;
        auto client = clientFor(fixture);
        StreamRecord record;
        QStringList pieces;
        // The three bytes of "€" are split across two writes 0.3 s apart, a byte that is not valid
        // UTF-8 follows, and then a foreign end marker. The command exits with 5, and that code
        // must be the one reported.
        auto handle = client.streamCommand(
            "printf 'a\\342\\202'; sleep 0.3; printf '\\254b\\377c'; sleep 0.3; "
            "printf '\\nTW_END:notmine!EXIT:9\\n'; exit 5",
            [&](const QString &text) { pieces << text; },
            [&](int code) { record.exits << code; },
            [&](const FileTransferException &e) { record.errors << e.message(); });
        QTRY_VERIFY(record.finished());
        QCOMPARE(record.exits, QList<int>{5});
        const QString all = pieces.join(QString());
        // The split character arrives whole, the invalid byte becomes U+FFFD, and the foreign
        // marker passes through as plain text.
        QCOMPARE(all, QString::fromUtf8("a€b") + QChar(0xFFFD) + "c\nTW_END:notmine!EXIT:9\n");
        // The split must not be decoded as a replacement character followed by the euro sign's
        // last byte read on its own.
        QVERIFY(!all.contains(QChar(0xFFFD) + QString("\u00AC")));
        // No output callback is ever made with empty text, not even while a split character is
        // held back.
        for (const QString &piece : pieces)
            QVERIFY(!piece.isEmpty());
    }

    // A reader that falls behind finds at most one bounded chunk waiting:
    // the rest stays with the kernel and the sender, not in our memory.
    void slowReaderHoldsABoundedChunk()
    {
        QTcpServer peer;
        ClientChannels channels;
        std::unique_ptr<QTcpSocket> sender;
        openToPeer(peer, channels, sender);
        // A failed QVERIFY inside openToPeer returns only from that helper, so the test checks for
        // the failure here and stops.
        if (QTest::currentTestFailed())
            return;
        // Eight chunks' worth is sent, enough that a slow reader must take it in several reads.
        const qint64 total = 8 * ClientChannels::readChunk;
        QByteArray sent(total, Qt::Uninitialized);
        for (qint64 i = 0; i < total; ++i)
            sent[i] = char(i * 7 / 5);
        sender->write(sent);

        QByteArray received;
        QByteArray chunk;
        int reads = 0;
        while (received.size() < total) {
            QTRY_VERIFY_WITH_TIMEOUT(channels.hasIncoming(), 10000);
            // Behind, as a busy phone is: the sender meanwhile writes on.
            QTest::qWait(20);
            channels.readAvailableInto(chunk);
            QVERIFY2(chunk.size() <= ClientChannels::readChunk, qPrintable(QString::number(chunk.size())));
            received.append(chunk);
            ++reads;
        }
        QCOMPARE(received, sent);
        // Each read takes at most one chunk, so the eight chunks need at least eight reads.
        QVERIFY(reads >= 8);
    }

    // A read takes what the socket gathered and then what waits in the
    // kernel, in order, never more than asked; the end still shows.
    void readTakesTheSocketThenTheKernel_data()
    {
        QTest::addColumn<qint64>("max");
        QTest::newRow("less than the socket holds") << qint64(1000);
        QTest::newRow("the socket's buffer") << ClientChannels::readChunk;
        QTest::newRow("past the socket's buffer") << 4 * ClientChannels::readChunk;
    }
    void readTakesTheSocketThenTheKernel()
    {
        QFETCH(qint64, max);
        QTcpServer peer;
        ClientChannels channels;
        std::unique_ptr<QTcpSocket> sender;
        openToPeer(peer, channels, sender);
        if (QTest::currentTestFailed())
            return;
        // Three chunks plus 77 bytes, so every max size in the rows needs several reads and ends
        // on a partial one.
        const QByteArray sent = randomBytes(3 * ClientChannels::readChunk + 77, 9);
        sender->write(sent);

        QByteArray received;
        QByteArray buffer(max, Qt::Uninitialized);
        while (received.size() < sent.size()) {
            QCOMPARE(QCoro::waitFor(channels.waitForData(20000)), ClientChannels::Wait::data);
            // Each read returns at least one byte and never more than max.
            const qint64 n = channels.read(buffer.data(), max);
            QVERIFY(n > 0);
            QVERIFY(n <= max);
            received.append(buffer.constData(), n);
        }
        QCOMPARE(received, sent);

        sender->disconnectFromHost();
        // Once the peer has closed and everything has been read, waiting reports the end and a
        // read returns 0.
        QCOMPARE(QCoro::waitFor(channels.waitForData(20000)), ClientChannels::Wait::end);
        QCOMPARE(channels.read(buffer.data(), max), qint64(0));
    }

    // Who is served: a phone that holds a key only over TLS with that key,
    // a version 1 phone only in plain from its address; and the phone
    // itself talks only to the desktop it paired with.
    void refusedPeerGetsNoResponse_data()
    {
        QTest::addColumn<QString>("allowed");
        QTest::addColumn<bool>("allowedHoldsKey"); // the allowed phone is TestKeys::phone()
        QTest::addColumn<int>("phone");            // 0 plain, 1 TestKeys::phone(), 2 TestKeys::stranger()
        QTest::addColumn<bool>("desktopIsStranger");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("logged");
        QTest::newRow("version 1, another address")
            << "10.1.2.3" << false << 0 << false << "No response from PC" << "Rejected 127.0.0.1 (allowed: 10.1.2.3)";
        QTest::newRow("plain while the phone holds a key")
            << "127.0.0.1" << true << 0 << false << "No response from PC"
            << "Rejected 127.0.0.1: not encrypted, and its phone holds a key";
        QTest::newRow("TLS with another key")
            << "127.0.0.1" << true << 2 << false << "No response from PC" << "is not its phone's";
        QTest::newRow("TLS from a version 1 phone's address")
            << "127.0.0.1" << false << 1 << false << "No response from PC" << "and its phone holds none";
        QTest::newRow("TLS, another address") << "10.1.2.3" << true << 1 << false << "No response from PC"
                                              << "Rejected 127.0.0.1 (allowed: 10.1.2.3)";
        QTest::newRow("a desktop with another key")
            << "127.0.0.1" << true << 1 << true << "The desktop's key does not match" << "";
    }
    void refusedPeerGetsNoResponse()
    {
        QFETCH(QString, allowed);
        QFETCH(bool, allowedHoldsKey);
        QFETCH(int, phone);
        QFETCH(bool, desktopIsStranger);
        QFETCH(QString, message);
        QFETCH(QString, logged);
        LogCapture log;
        FileTransferServer::Options options;
        const Identity &desktop = desktopIsStranger ? TestKeys::stranger() : TestKeys::desktop();
        options.identity = &desktop;
        // allowLoopback is false, so the fixture lets no one in by itself, and the row decides who
        // is allowed.
        ServerFixture fixture(options, false);
        // The allowed address is registered with the phone's key only when the row says that phone
        // holds one.
        fixture.server->allowClient(allowed, allowedHoldsKey ? TestKeys::phone().keyId() : QByteArray());
        FileTransferClient::Options clientOptions;
        clientOptions.host = QStringLiteral("127.0.0.1");
        clientOptions.filePort = fixture.filePort();
        clientOptions.commandPort = fixture.commandPort();
        if (phone != 0) {
            clientOptions.identity = phone == 1 ? &TestKeys::phone() : &TestKeys::stranger();
            // Every keyed phone expects the test desktop's key, so a desktop that uses the
            // stranger key fails the phone's own check.
            clientOptions.serverKeyId = TestKeys::desktop().keyId();
        }
        FileTransferClient client(clientOptions);
        const QString marker = p("ran");
        auto failure = failureOf(client.listFiles(m_root));
        QVERIFY(failure.has_value());
        QCOMPARE(failure->message(), message);
        failure = failureOf(client.runCommand("touch '" + marker + "'"));
        QVERIFY(failure.has_value());
        QCOMPARE(failure->message(), message);
        const QString upload = p("local/up.bin");
        // 300 KiB, enough for the upload to be under way when the server refuses it.
        writeFile(upload, randomBytes(300 * 1024, 9));
        failure = failureOf(client.uploadFile(upload, p("remote"), "up.bin"));
        QVERIFY(failure.has_value());

        StreamRecord record;
        startStream(client, "touch '" + marker + "'", record);
        QTRY_VERIFY(record.finished());
        QCOMPARE(record.errors, QStringList{message});
        QVERIFY(record.exits.isEmpty());
        if (!logged.isEmpty())
            QVERIFY2(log.count(logged) >= 4, qPrintable(log.matching("[TW-FILES]").join('\n')));

        // The right phone, now let in, runs a command of its own to its end;
        // a refused command would have started before it.
        fixture.server->allowClient(QStringLiteral("127.0.0.1"), TestKeys::phone().keyId());
        FileTransferClient::Options paired = clientOptions;
        paired.identity = &TestKeys::phone();
        paired.serverKeyId = desktop.keyId();
        FileTransferClient right(paired);
        const QString sentinel = p("sentinel");
        // The paired phone's command runs to its end, while marker and the upload never appear, so
        // none of the refused requests ran.
        QCOMPARE(valueOf(right.runCommand("touch '" + sentinel + "'")).exitCode, 0);
        QVERIFY(QFile::exists(sentinel));
        QVERIFY(!QFile::exists(marker));
        QVERIFY(!QFile::exists(p("remote/up.bin")));
    }

    void connectionErrors()
    {
        // A free port with no listener, so every connection is refused.
        const quint16 closed = freePort();
        FileTransferClient::Options options;
        options.host = "127.0.0.1";
        options.filePort = closed;
        options.commandPort = closed;
        FileTransferClient client(options);
        const auto failure = failureOf(client.listFiles("/"));
        QVERIFY(failure.has_value());
        QCOMPARE(failure->kind(), FileTransferException::Kind::connection);
        QVERIFY(!failure->message().isEmpty());

        StreamRecord record;
        startStream(client, "echo x", record);
        QTRY_VERIFY(record.finished());
        // A stream that cannot connect reports exactly one error and no exit code.
        QCOMPARE(record.errors.size(), 1);
    }

    // A desktop that answers oddly: the client's own checks.
    void unexpectedReplies_data()
    {
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<int>("operation"); // 0 list, 1 run, 2 download
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("kind");
        const int protocol = int(FileTransferException::Kind::protocol);
        const int parse = int(FileTransferException::Kind::parse);
        QTest::newRow("command without start line") << QByteArray("OK:{}\n") << 1
                                                     << "Unexpected response: OK:{}" << protocol;
        // The end marker is there, but no EXIT line follows before the connection closes.
        QTest::newRow("no exit line") << QByteArray("TW_START:12345678\nout\nTW_END:12345678") << 1
                                      << "Connection closed" << protocol;
        QTest::newRow("bad exit line") << QByteArray("TW_START:12345678\n\nTW_END:12345678BYE\n") << 1
                                       << "Unexpected response: BYE" << protocol;
        QTest::newRow("listing not JSON") << QByteArray("OK:{nope\n") << 0 << "" << parse;
        QTest::newRow("dirs of numbers") << QByteArray("OK:{\"dirs\":[1]}\n") << 0 << "" << parse;
        QTest::newRow("file without modified")
            << QByteArray("OK:{\"files\":[{\"name\":\"a\",\"path\":\"/a\",\"size\":1}]}\n") << 0 << "" << parse;
        QTest::newRow("reply not UTF-8") << QByteArray("OK:\xFF\n") << 0 << "" << parse;
        // Only 3 of the 10 announced bytes arrive before the close.
        QTest::newRow("download short") << QByteArray("OK:{\"size\":10}\nabc") << 2
                                        << "Connection closed early (3/10 bytes)" << protocol;
        // Sizes a double holds but a byte count cannot: an empty download
        // must not pass as complete, and no conversion may overflow.
        const QString outOfRange = QStringLiteral("Invalid reply from the PC: \"size\" is out of range");
        QTest::newRow("download of negative size") << QByteArray("OK:{\"size\":-5}\n") << 2 << outOfRange << parse;
        QTest::newRow("download of size 1e300") << QByteArray("OK:{\"size\":1e300}\n") << 2 << outOfRange << parse;
        // One past the largest value that a qint64 can hold.
        QTest::newRow("download of size 2^63") << QByteArray("OK:{\"size\":9223372036854775808}\n") << 2
                                               << outOfRange << parse;
        // Found by fuzz_client_reply (fuzz/corpus/client_reply/crash-70d297da480c7559).
        QTest::newRow("download of a 76-digit size")
            << QByteArray::fromBase64("T0s6eyJzaXplIjo5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5"
                                      "OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTEwfQo5OTk5OTk5OTk5OTk5OTk5OTk5OTk5OTk5"
                                      "OTk5OTk5OTk5OTk5OTk5OTk5OTk5MTB9Ci9hYmM=")
            << 2 << outOfRange << parse;
        QTest::newRow("listing with a size past 64 bits")
            << QByteArray("OK:{\"files\":[{\"name\":\"a\",\"path\":\"/a\",\"size\":1e300,\"modified\":0}]}\n")
            << 0 << "Invalid reply from the PC: a file's size is out of range" << parse;
        QTest::newRow("listing with a negative size")
            << QByteArray("OK:{\"files\":[{\"name\":\"a\",\"path\":\"/a\",\"size\":-1,\"modified\":0}]}\n")
            << 0 << "Invalid reply from the PC: a file's size is out of range" << parse;
    }
    void unexpectedReplies()
    {
        QFETCH(QByteArray, reply);
        QFETCH(int, operation);
        QFETCH(QString, message);
        QFETCH(int, kind);
        QTcpServer fake;
        QVERIFY(fake.listen(QHostAddress::LocalHost, 0));
        // The fake answers the first data it reads with the row's reply, whatever the request was,
        // and then closes. It serves as both the file port and the command port.
        connect(&fake, &QTcpServer::newConnection, &fake, [&fake, reply] {
            QTcpSocket *s = fake.nextPendingConnection();
            connect(s, &QTcpSocket::readyRead, s, [s, reply] {
                s->readAll();
                s->write(reply);
                s->disconnectFromHost();
            });
        });
        FileTransferClient::Options options;
        options.host = "127.0.0.1";
        options.filePort = fake.serverPort();
        options.commandPort = fake.serverPort();
        FileTransferClient client(options);
        std::optional<FileTransferException> failure;
        if (operation == 0)
            failure = failureOf(client.listFiles("/"));
        else if (operation == 1)
            failure = failureOf(client.runCommand("x"));
        else
            failure = failureOf(client.downloadFile("/x/short.bin", p("local")));
        QVERIFY(failure.has_value());
        // Rows that expect a parse error leave the message empty, so for them only the kind is
        // checked.
        if (!message.isEmpty())
            QCOMPARE(failure->message(), message);
        QCOMPARE(int(failure->kind()), kind);
    }
};

QTEST_GUILESS_MAIN(TestFileClient)
#include "tst_file_client.moc"
