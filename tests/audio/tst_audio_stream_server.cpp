/*
 * Tests the audio stream server over real local sockets. Each test gets a fresh server on a free
 * port that reports to a `DataUsage` counter. `Listener` clients send an HTTP request and collect
 * everything the server answers. Audio comes from a `/bin/cat` process handed to `attachFfmpeg`:
 * bytes the test writes to cat's stdin come back on its stdout, which the server streams to its
 * clients. Status checks open a separate `GET /status` connection and parse its JSON body. The
 * admission tests build their own server with an `admits` callback and, for TLS, a desktop
 * identity.
 */
#include "fake_clock.h"
#include "log_capture.h"
#include "desktop/audio/audio_stream_server.h"
#include "desktop/data_usage.h"
#include "security/channel.h"
#include "test_helpers.h"
#include "test_keys.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <memory>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

// A capture process stand-in: cat copies what the test writes to its stdin.
struct CatProcess : QProcess {
    // Closing stdin makes cat exit at end of input. It gets 3 s to finish and is killed otherwise.
    // The final wait keeps the object from being destroyed while cat is still running.
    ~CatProcess() override
    {
        closeWriteChannel();
        if (!waitForFinished(3000))
            kill();
        waitForFinished(1000);
    }
};

// Returned as a plain `QProcess` pointer because that is what `attachFfmpeg` takes. The
// `CatProcess` destructor still runs, since `QObject` destructors are virtual. If cat does not
// start within 5 s, the whole test run aborts.
std::unique_ptr<QProcess> startCat()
{
    std::unique_ptr<QProcess> p = std::make_unique<CatProcess>();
    p->start("/bin/cat", {});
    if (!p->waitForStarted(5000))
        qFatal("cannot start /bin/cat");
    return p;
}

// A reading client that keeps what it gets; with an identity it connects
// with TLS, as a phone that paired does.
struct Listener {
    // A `QSslSocket` serves both cases: without `connectToHostEncrypted` it behaves as a plain TCP
    // socket.
    std::unique_ptr<QSslSocket> socket = std::make_unique<QSslSocket>();
    QByteArray received;
    bool closed = false;

    // The default request asks for the audio stream. With `read` false, incoming data stays in the
    // socket's buffer, which is how a stalled client is built. An empty request only connects.
    explicit Listener(quint16 port, const QByteArray &request = "GET /audio.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                      bool read = true, const Identity *identity = nullptr)
    {
        // Without this handler `received` stays empty, and the socket's read buffer is the only
        // place data piles up.
        if (read)
            QObject::connect(socket.get(), &QTcpSocket::readyRead, socket.get(),
                             [this] { received += socket->readAll(); });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, socket.get(), [this] { closed = true; });
        if (identity) {
            channel::configureClient(socket.get(), *identity);
            QObject::connect(socket.get(), &QSslSocket::sslErrors, socket.get(),
                             [this](const QList<QSslError> &) { socket->ignoreSslErrors(); });
            socket->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
            // The server runs in this thread: spin its loop while the handshake goes on.
            if (!QTest::qWaitFor([this] { return socket->isEncrypted(); }, 10000))
                qFatal("no TLS handshake: %s", qPrintable(socket->errorString()));
        } else {
            // The plain connect can complete through the listen backlog before the server's event
            // loop accepts it, so a blocking wait works here without spinning the loop.
            socket->connectToHost(QHostAddress::LocalHost, port);
            if (!socket->waitForConnected(3000))
                qFatal("cannot connect");
        }
        if (!request.isEmpty())
            socket->write(request);
    }
    // Returns everything after the first blank line, or nothing while the header is incomplete.
    // For "HTTP/1.1 200 OK\r\nX: y\r\n\r\nABC" it gives "ABC".
    QByteArray body() const
    {
        const qsizetype end = received.indexOf("\r\n\r\n");
        return end < 0 ? QByteArray() : received.mid(end + 4);
    }
    bool hasHeader() const { return received.contains("\r\n\r\n"); }
};

// Deterministic test audio: byte i is (7·i + 13·seed) mod 256. For size 3 and seed 1 that is 13,
// 20, 27, so chunks with different seeds differ and a lost or reordered chunk shows up in the
// comparisons.
QByteArray pattern(int size, int seed)
{
    QByteArray b(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 7 + seed * 13) & 0xff);
    return b;
}

} // namespace

class TestAudioStreamServer : public QObject {
    Q_OBJECT

    test::FakeClock m_usageClock;
    // The server gets this counter as a raw pointer through its options. `m_usage` is declared
    // before `m_server`, so the server is destroyed first and never outlives its counter.
    std::unique_ptr<DataUsage> m_usage;
    std::unique_ptr<AudioStreamServer> m_server;
    quint16 m_port = 0;

    // Opens its own connection for each call and waits for the server to close it, so the whole
    // response is in. It checks that Content-Length matches the body before parsing, and aborts
    // the run on a mismatch or a timeout.
    QJsonObject status()
    {
        Listener s(m_port, "GET /status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        if (!QTest::qWaitFor([&] { return s.closed; }, 5000))
            qFatal("status connection was not closed");
        const QByteArray body = s.body();
        const qsizetype lengthAt = s.received.indexOf("Content-Length: ");
        // The number lies between "Content-Length: " (16 characters) and the next CRLF. For
        // "Content-Length: 57\r\n" the slice is 2 characters long, giving 57.
        const int length = s.received.mid(lengthAt + 16, s.received.indexOf("\r\n", lengthAt) - lengthAt - 16).toInt();
        if (length != body.size())
            qFatal("Content-Length %d for a body of %d bytes", length, int(body.size()));
        return QJsonDocument::fromJson(body).object();
    }

private slots:
    // Runs before every test. `startServer` yields an empty string on success and an error text
    // otherwise, as `bindFailureReachesTheCaller` shows.
    void init()
    {
        m_usage = std::make_unique<DataUsage>(&m_usageClock);
        m_port = test::freePort();
        AudioStreamServer::Options options;
        options.port = m_port;
        options.dataUsage = m_usage.get();
        m_server = std::make_unique<AudioStreamServer>(options);
        QCOMPARE(QCoro::waitFor(m_server->startServer()), QString());
    }
    // The stop is awaited before the server is destroyed. A test that leaves the server stopped
    // can still call `stop` again here.
    void cleanup()
    {
        if (m_server)
            QCoro::waitFor(m_server->stop());
        m_server.reset();
    }

    // Even with no capture and no clients, the status request is answered and the connection
    // closed. The query string is logged as sent. Data usage counts the raw request and response
    // bytes exactly.
    void statusWithoutCaptureOrClients()
    {
        test::LogCapture logs;
        Listener s(m_port, "GET /status?x=1 HTTP/1.1\r\n\r\n");
        QTRY_VERIFY(s.closed);
        QCOMPARE(s.received, audio::statusResponse(0, 0, 0, false));
        QVERIFY(logs.contains("Client HTTP request: GET /status?x=1 HTTP/1.1 from 127.0.0.1"));
        QCOMPARE(m_usage->receivedBytes(), qint64(strlen("GET /status?x=1 HTTP/1.1\r\n\r\n")));
        QCOMPARE(m_usage->sentBytes(), qint64(audio::statusResponse(0, 0, 0, false).size()));
    }

    // The server must not answer or register a client until the blank line ends the header,
    // however the request is split. A repeated request on a live stream connection is counted but
    // ignored.
    void requestOverSeveralSegmentsAnsweredOnce()
    {
        // Each segment is read on its own (the server counts it) and answered by nothing.
        Listener c(m_port, "GET /aud");
        QTRY_COMPARE(m_usage->receivedBytes(), qint64(8));
        const QByteArray second = "io.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        c.socket->write(second);
        QTRY_COMPARE(m_usage->receivedBytes(), qint64(8 + second.size()));
        QCOMPARE(m_usage->sentBytes(), qint64(0));
        QCOMPARE(m_server->clientCount(), 0);
        // These two bytes complete the header, and exactly one response header follows.
        c.socket->write("\r\n");
        QTRY_VERIFY(c.hasHeader());
        const QByteArray header = audio::audioResponseHeader(16000, 1, false);
        QCOMPARE(c.received, header);
        QCOMPARE(m_server->clientCount(), 1);

        // A second complete request on the same connection: read, and no second header.
        const QByteArray again = "GET /audio.pcm HTTP/1.1\r\n\r\n";
        // Taken now so that only the second request's bytes are measured.
        const qint64 before = m_usage->receivedBytes();
        c.socket->write(again);
        QTRY_COMPARE(m_usage->receivedBytes(), before + again.size());
        QCOMPARE(m_usage->sentBytes(), qint64(header.size()));
        QCOMPARE(m_server->clientCount(), 1);
        QCOMPARE(c.received, header);
    }

    // The low-latency flag set before connecting shows in the response header's profile line,
    // while the content type stays 16 kHz mono L16. A HEAD request is enough to get a header.
    void headerCarriesTheProfile()
    {
        m_server->setLowLatency(true);
        Listener c(m_port, "HEAD / HTTP/1.0\r\n\r\n");
        QTRY_VERIFY(c.hasHeader());
        QVERIFY(c.received.contains("X-TW-Profile: lowlatency\r\n"));
        QCOMPARE(m_server->_audioContentType(), QString("audio/L16;rate=16000;channels=1"));
    }

    // Every chunk goes to every client. Waiting after each 3000-byte chunk for both bodies to
    // catch up checks delivery chunk by chunk, 60000 bytes in all, rather than only at the end.
    void twoClientsGetTheSameBytes()
    {
        test::LogCapture logs;
        Listener a(m_port), b(m_port);
        QTRY_COMPARE(m_server->clientCount(), 2);
        QTRY_VERIFY(a.hasHeader() && b.hasHeader());
        QVERIFY(logs.contains("✅ Client 127.0.0.1 added — total: 2"));
        auto cat = startCat();
        QCoro::waitFor(m_server->attachFfmpeg(cat.get()));

        QByteArray sent;
        for (int i = 0; i < 20; ++i) {
            const QByteArray chunk = pattern(3000, i);
            cat->write(chunk);
            sent += chunk;
            QTRY_COMPARE(a.body().size(), sent.size());
            QTRY_COMPARE(b.body().size(), sent.size());
        }
        QCOMPARE(a.body(), sent);
        QCOMPARE(b.body(), sent);

        // One leaves; the other keeps receiving, and the status sees one.
        a.socket->close();
        QTRY_COMPARE(m_server->clientCount(), 1);
        for (int i = 20; i < 30; ++i) {
            const QByteArray chunk = pattern(3000, i);
            cat->write(chunk);
            sent += chunk;
            QTRY_COMPARE(b.body().size(), sent.size());
        }
        QCOMPARE(b.body(), sent);
        QVERIFY(!b.closed);
    }

    // The status JSON has exactly five keys. "bytes" counts capture output (1000 here), and
    // "chunks" is compared with the server's own count because cat may split the output into any
    // number of reads.
    void statusWithTwoClientsAndCapture()
    {
        Listener a(m_port), b(m_port);
        QTRY_COMPARE(m_server->clientCount(), 2);
        auto cat = startCat();
        QCoro::waitFor(m_server->attachFfmpeg(cat.get()));
        cat->write(pattern(1000, 1));
        QTRY_COMPARE(m_server->bytes(), qint64(1000));
        const QJsonObject s = status();
        QCOMPARE(s.value("server").toString(), QString("running"));
        QCOMPARE(s.value("clients").toInt(), 2);
        QCOMPARE(s.value("chunks").toInt(), int(m_server->chunks()));
        QCOMPARE(s.value("bytes").toInt(), 1000);
        QCOMPARE(s.value("ffmpeg").toBool(), true);
        QCOMPARE(s.keys().size(), 5);

        // ffmpeg stays true after the process is gone, until the server stops.
        cat->closeWriteChannel();
        QVERIFY(cat->waitForFinished(5000));
        QCOMPARE(status().value("ffmpeg").toBool(), true);
    }

    // Once the kernel's buffers are full, the stalled client's queue keeps
    // only the newest block; it is dropped after more than 262 144 bytes
    // were discarded without a completed write, and the reading client
    // misses nothing.
    void stalledClientDroppedAtTheQueueLimit()
    {
        Listener good(m_port);
        // This client never reads and has a 1024-byte read buffer, so TCP flow control soon fills
        // the kernel buffers and the server's writes to it stop completing.
        Listener stalled(m_port, "GET /audio.pcm HTTP/1.1\r\n\r\n", false);
        stalled.socket->setReadBufferSize(1024);
        QTRY_COMPARE(m_server->clientCount(), 2);
        auto cat = startCat();
        QCoro::waitFor(m_server->attachFfmpeg(cat.get()));

        const int chunk = 4096;
        QByteArray sent;
        qint64 maxPending = 0;
        qint64 sentWhilePending = 0; // audio sent after the stalled queue first held a full block
        bool dropped = false;
        // At most 1000 chunks of 4096 bytes, about 4 MB, are sent before the test gives up on a
        // drop.
        for (int i = 0; i < 1000 && !dropped; ++i) {
            // Entry 1 is read as the stalled client, the second one connected. The count starts
            // once its queue holds a full block, so the comparison below measures only audio that
            // could not be queued.
            if (m_server->pendingBytes().value(1) >= AudioStreamServer::blockBytes)
                sentWhilePending += chunk;
            cat->write(pattern(chunk, i));
            sent += pattern(chunk, i);
            // Each round waits for the reading client, so the server keeps pace with the writes
            // and the stalled client alone falls behind.
            QTRY_COMPARE(good.body().size(), sent.size());
            dropped = m_server->clientCount() == 1;
            if (!dropped)
                maxPending = std::max(maxPending, m_server->pendingBytes().value(1));
        }
        QVERIFY2(dropped, "the stalled client was never dropped");
        // The queue is trimmed to at most one block, so its peak is exactly one block and never
        // more.
        QCOMPARE(maxPending, AudioStreamServer::blockBytes);
        // Not before more than the limit was discarded.
        QVERIFY2(sentWhilePending > AudioStreamServer::maxQueuedBytes, qPrintable(QString::number(sentWhilePending)));
        // Reading again, the stalled client finds its connection closed.
        QObject::connect(stalled.socket.get(), &QTcpSocket::readyRead, stalled.socket.get(),
                         [&] { stalled.socket->readAll(); });
        // A read buffer size of 0 is unlimited in Qt. Reading everything lets the remaining data
        // and the server's close arrive, so `disconnected` fires.
        stalled.socket->setReadBufferSize(0);
        stalled.socket->readAll();
        QTRY_VERIFY(stalled.closed);
        QCOMPARE(good.body(), sent);
        // The good client still gets audio.
        cat->write(pattern(100, 7));
        sent += pattern(100, 7);
        QTRY_COMPARE(good.body(), sent);
    }

    // A second attach replaces the first process: chunk and byte counters restart at zero, clients
    // stay connected, and only the new process's output is streamed. The client ends with 2000 +
    // 300 = 2300 bytes.
    void reattachKeepsClientsAndResetsCounters()
    {
        Listener c(m_port);
        QTRY_COMPARE(m_server->clientCount(), 1);
        auto first = startCat();
        QCoro::waitFor(m_server->attachFfmpeg(first.get()));
        first->write(pattern(2000, 1));
        QTRY_COMPARE(c.body().size(), 2000);
        QCOMPARE(m_server->bytes(), qint64(2000));

        auto second = startCat();
        QCoro::waitFor(m_server->attachFfmpeg(second.get()));
        QCOMPARE(m_server->chunks(), qint64(0));
        QCOMPARE(m_server->bytes(), qint64(0));
        QCOMPARE(m_server->clientCount(), 1);

        // The old process's output no longer reaches anyone; the new one's does.
        first->write(pattern(500, 2));
        second->write(pattern(300, 3));
        QTRY_COMPARE(c.body().size(), 2300);
        QCOMPARE(c.body().mid(2000), pattern(300, 3));
        QCOMPARE(m_server->bytes(), qint64(300));
        QVERIFY(!c.closed);
    }

    // A client that connects before any capture is attached receives only the response header.
    void clientBeforeAttachGetsHeaderOnly()
    {
        Listener c(m_port);
        QTRY_VERIFY(c.hasHeader());
        // A status request answered after the header; still no body.
        QCOMPARE(status().value("ffmpeg").toBool(), false);
        QCOMPARE(c.body(), QByteArray());
    }

    // More than one block waiting for a client: the newest block goes out,
    // the older audio is discarded on a sample boundary.
    void queueBeyondOneBlockIsTrimmed_data()
    {
        // The queued data is 8192 + excess bytes. An excess of 500 keeps the last 8192. Dropping
        // 501 would split a 2-byte sample, so 502 are dropped and 8191 kept, since the cut falls
        // on an even offset from the stream start.
        QTest::addColumn<int>("excess");
        QTest::addColumn<int>("kept");
        QTest::newRow("even excess") << 500 << 8192;
        QTest::newRow("odd excess, cut on the next sample") << 501 << 8191;
    }
    void queueBeyondOneBlockIsTrimmed()
    {
        QFETCH(int, excess);
        QFETCH(int, kept);
        Listener c(m_port);
        QTRY_COMPARE(m_server->clientCount(), 1);
        auto cat = startCat();
        QCoro::waitFor(m_server->attachFfmpeg(cat.get()));
        const QByteArray big = pattern(8192 + excess, 4);
        cat->write(big);
        QTRY_COMPARE(m_server->bytes(), qint64(big.size()));
        // The trim happens only within one queued read. If cat's output arrived in several reads,
        // the test cannot see it.
        QVERIFY2(m_server->chunks() == 1, "cat delivered the block in pieces; the trim is not observable");
        QTRY_COMPARE(c.body().size(), kept);
        QCOMPARE(c.body(), big.right(kept));
        const QByteArray next = pattern(100, 5);
        cat->write(next);
        QTRY_COMPARE(c.body().size(), kept + 100);
        QCOMPARE(c.body(), big.right(kept) + next);
    }

    // The request line plus a filler header longer than the limit, with no blank line, makes the
    // server drop the connection and log it. The client is never registered.
    void unfinishedRequestHeaderIsCapped()
    {
        test::LogCapture logs;
        Listener c(m_port, "GET /audio.pcm HTTP/1.1\r\n");
        c.socket->write("X-Filler: " + QByteArray(audio::maxRequestHeaderBytes, 'a'));
        QTRY_VERIFY(c.closed);
        QVERIFY(logs.contains("Request header from 127.0.0.1 passed 16384 bytes — dropped"));
        QCOMPARE(m_server->clientCount(), 0);
    }

    // `stop` closes clients, detaches the process and unbinds the port. A later `startServer`
    // binds the same port again and starts with no clients.
    void stopClosesEverythingAndStartBindsAgain()
    {
        test::LogCapture logs;
        Listener c(m_port);
        QTRY_COMPARE(m_server->clientCount(), 1);
        auto cat = startCat();
        QCoro::waitFor(m_server->attachFfmpeg(cat.get()));
        QCoro::waitFor(m_server->stop());
        QVERIFY(logs.contains("Server stopped"));
        QTRY_VERIFY(c.closed);
        QVERIFY(!m_server->isListening());
        QVERIFY(!m_server->hasFfmpeg());
        QCOMPARE(m_server->clientCount(), 0);

        QCOMPARE(QCoro::waitFor(m_server->startServer()), QString());
        QVERIFY(logs.contains(QString("Listening on :%1").arg(m_port)));
        QCOMPARE(status().value("clients").toInt(), 0);
    }

    // A second server on a port that is already bound reports a non-empty error and is not
    // listening.
    void bindFailureReachesTheCaller()
    {
        AudioStreamServer::Options options;
        options.port = m_port; // taken by m_server
        options.dataUsage = m_usage.get();
        AudioStreamServer second(options);
        QVERIFY(!QCoro::waitFor(second.startServer()).isEmpty());
        QVERIFY(!second.isListening());
    }

    // The admit callback captures `admitted` by reference, so reassigning it below changes who is
    // admitted while the stream runs.
    void onlyTheAdmittedPhoneHears()
    {
        test::LogCapture logs;
        QString admitted = QStringLiteral("127.0.0.1");
        AudioStreamServer::Options options;
        options.port = test::freePort();
        options.bindAddress = QHostAddress::LocalHost;
        options.dataUsage = m_usage.get();
        options.admits = [&admitted](const QString &address, const QByteArray &keyId) {
            return address == admitted && keyId.isEmpty();
        };
        AudioStreamServer server(options);
        QCOMPARE(QCoro::waitFor(server.startServer()), QString());

        // Another host asks for the stream (and the status): closed unread.
        for (const QByteArray &request : {QByteArray("GET /audio.pcm HTTP/1.1\r\n\r\n"), QByteArray("GET /status HTTP/1.1\r\n\r\n")}) {
            // The connection comes from a source address the callback does not admit. The stream
            // and status requests alike are closed with nothing sent back, and each is logged
            // once.
            QTcpSocket other;
            QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
            other.connectToHost(QHostAddress::LocalHost, options.port);
            QVERIFY(other.waitForConnected(3000));
            other.write(request);
            QTRY_COMPARE_WITH_TIMEOUT(other.state(), QAbstractSocket::UnconnectedState, 10000);
            QCOMPARE(other.readAll(), QByteArray());
        }
        QCOMPARE(logs.count("Refused 127.0.0.2: not the connected phone"), 2);

        Listener phone(options.port);
        QTRY_VERIFY(phone.hasHeader());
        QCOMPARE(server.clientCount(), 1);
        auto cat = startCat();
        QCoro::waitFor(server.attachFfmpeg(cat.get()));
        const QByteArray first = pattern(1000, 1);
        cat->write(first);
        QTRY_COMPARE(phone.body(), first);

        // Another phone took over: the old one stops hearing at the next chunk.
        admitted = QStringLiteral("127.0.0.3");
        cat->write(pattern(1000, 2));
        QTRY_VERIFY_WITH_TIMEOUT(phone.closed, 10000);
        QCOMPARE(phone.body(), first);
        QCOMPARE(server.clientCount(), 0);
        QCoro::waitFor(server.stop());
    }

    // A phone that holds a key hears only through TLS with that key; a
    // version 1 phone only in plain.
    void whoHearsByKey_data()
    {
        // Rows cover each pairing of the expected key with the client. A plain client presents an
        // empty key id, so it is admitted only when the allowed key is empty. A TLS client's key
        // never matches an empty allowed key.
        QTest::addColumn<bool>("phoneHoldsKey"); // the connected phone is TestKeys::phone()
        QTest::addColumn<int>("client");         // 0 plain, 1 TestKeys::phone(), 2 TestKeys::stranger()
        QTest::addColumn<QString>("refusal");    // empty: heard
        QTest::newRow("TLS with the phone's key") << true << 1 << "";
        QTest::newRow("plain while the phone holds a key") << true << 0 << "Refused 127.0.0.1: not the connected phone (not encrypted)";
        QTest::newRow("TLS with another key") << true << 2 << "Refused 127.0.0.1: not the connected phone (key ";
        QTest::newRow("TLS to a version 1 phone's address") << false << 1 << "Refused 127.0.0.1: not the connected phone (key ";
        QTest::newRow("plain version 1 phone") << false << 0 << "";
    }
    void whoHearsByKey()
    {
        QFETCH(bool, phoneHoldsKey);
        QFETCH(int, client);
        QFETCH(QString, refusal);
        test::LogCapture logs;
        QByteArray allowedKey = phoneHoldsKey ? test::TestKeys::phone().keyId() : QByteArray();
        AudioStreamServer::Options options;
        options.port = test::freePort();
        options.bindAddress = QHostAddress::LocalHost;
        options.dataUsage = m_usage.get();
        options.identity = &test::TestKeys::desktop();
        options.admits = [&allowedKey](const QString &address, const QByteArray &keyId) {
            return address == QLatin1String("127.0.0.1") && keyId == allowedKey;
        };
        AudioStreamServer server(options);
        QCOMPARE(QCoro::waitFor(server.startServer()), QString());
        auto cat = startCat();
        QCoro::waitFor(server.attachFfmpeg(cat.get()));

        // Maps the `client` column: 0 is plain, 1 is the phone's identity, 2 is the stranger's.
        const Identity *identity = client == 0 ? nullptr : client == 1 ? &test::TestKeys::phone() : &test::TestKeys::stranger();
        Listener listener(options.port, "GET /audio.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true, identity);
        // A refused client gets no bytes at all and exactly one refusal log line. No request log
        // appears, so refusal happens before the request is handled.
        if (!refusal.isEmpty()) {
            // Either state counts as refused, since the socket may reach unconnected without the
            // `disconnected` flag this `Listener` sets.
            QTRY_VERIFY_WITH_TIMEOUT(listener.closed || listener.socket->state() == QAbstractSocket::UnconnectedState, 10000);
            QCOMPARE(listener.received, QByteArray());
            QCOMPARE(logs.count(refusal), 1);
            QCOMPARE(server.clientCount(), 0);
            QCOMPARE(logs.count("Client HTTP request:"), 0);
            QCoro::waitFor(server.stop());
            return;
        }
        QTRY_VERIFY_WITH_TIMEOUT(listener.hasHeader(), 10000);
        QCOMPARE(server.clientCount(), 1);
        const QByteArray audio = pattern(3000, 4);
        cat->write(audio);
        QTRY_COMPARE(listener.body(), audio);

        // The phone's key changes (another phone took over the address):
        // its stream ends at the next chunk.
        allowedKey = test::TestKeys::stranger().keyId();
        cat->write(pattern(1000, 5));
        QTRY_VERIFY_WITH_TIMEOUT(listener.closed, 10000);
        QCOMPARE(listener.body(), audio);
        QCOMPARE(server.clientCount(), 0);
        QCoro::waitFor(server.stop());
    }

    // Each log line carries a "[TW-STREAM hh:mm:ss.mmm] " prefix before the message.
    void logLinesAreTimeStamped()
    {
        test::LogCapture logs;
        status();
        const QStringList lines = logs.matching("Client HTTP request: GET /status");
        QCOMPARE(lines.size(), 1);
        QVERIFY(QRegularExpression("^\\[TW-STREAM \\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d\\] Client HTTP request: ")
                    .match(lines.first())
                    .hasMatch());
    }
};

// Runs the tests with a `QCoreApplication` event loop and no GUI.
QTEST_GUILESS_MAIN(TestAudioStreamServer)
#include "tst_audio_stream_server.moc"
