// The channel seam on real loopback sockets: a TLS client and a plain one on
// the same port, each handed on in its own form; the peers' keys are what
// each side sees; silent, slow or excess connections are closed.

#include "fake_clock.h"
#include "security/channel.h"
#include "security/identity.h"

#include <QSignalSpy>
#include <QSslSocket>
#include <QtTest>

using namespace tw;

namespace {
struct Served {
    explicit Served(ChannelGreeter::Options options) : server(options)
    {
        QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, &server, [this] {
            while (QTcpSocket *s = server.nextPendingConnection())
                sockets << qobject_cast<QSslSocket *>(s);
        });
        QObject::connect(server.greeter(), &ChannelGreeter::refused, &server,
                         [this](const QString &, const QString &reason) { refusals << reason; });
        server.listen(QHostAddress::LocalHost, 0);
    }
    ChannelServer server;
    QList<QPointer<QSslSocket>> sockets;
    QStringList refusals;
};

QSslSocket *tlsClient(const Identity &identity, quint16 port, QObject *parent)
{
    auto *client = new QSslSocket(parent);
    channel::configureClient(client, identity);
    QObject::connect(client, &QSslSocket::sslErrors, client, [client] { client->ignoreSslErrors(); });
    client->connectToHostEncrypted(QStringLiteral("127.0.0.1"), port);
    return client;
}
} // namespace

class ChannelTest : public QObject {
    Q_OBJECT
private slots:
    void tlsAndPlainShareThePort();
    void peersSeeEachOthersKeys();
    void silentAndStuckConnectionsAreClosed();
    void excessConnectionsAreRefused();
    void olderTlsIsRefused();
    void withoutKeyOrPlainTheFormIsRefused();

private:
    Identity m_desk = Identity::generate(QStringLiteral("desk"));
    Identity m_phone = Identity::generate(QStringLiteral("phone"));
};

void ChannelTest::tlsAndPlainShareThePort()
{
    Served served({&m_desk});
    QObject scope;
    QSslSocket *tls = tlsClient(m_phone, served.server.serverPort(), &scope);
    QTRY_VERIFY_WITH_TIMEOUT(tls->isEncrypted(), 10000);
    tls->write("sealed hello\n");

    QTcpSocket plain(&scope);
    plain.connectToHost(QHostAddress::LocalHost, served.server.serverPort());
    QVERIFY(plain.waitForConnected(5000));
    plain.write("TW_HELLO:1.0");

    QTRY_COMPARE_WITH_TIMEOUT(served.sockets.size(), 2, 10000);
    QSslSocket *sealedSide = nullptr;
    QSslSocket *plainSide = nullptr;
    for (QSslSocket *s : served.sockets)
        (s->isEncrypted() ? sealedSide : plainSide) = s;
    QVERIFY(sealedSide && plainSide);
    QVERIFY(channel::isSealed(sealedSide));
    QVERIFY(!channel::isSealed(plainSide));
    // The plain connection's first bytes were only looked at, not taken.
    QTRY_VERIFY_WITH_TIMEOUT(plainSide->bytesAvailable() >= 12, 5000);
    QCOMPARE(plainSide->readAll(), QByteArray("TW_HELLO:1.0"));
    QTRY_VERIFY_WITH_TIMEOUT(sealedSide->canReadLine(), 5000);
    QCOMPARE(sealedSide->readLine(), QByteArray("sealed hello\n"));
    sealedSide->write("answer\n");
    QTRY_VERIFY_WITH_TIMEOUT(tls->canReadLine(), 5000);
    QCOMPARE(tls->readLine(), QByteArray("answer\n"));
    QVERIFY(served.refusals.isEmpty());
}

void ChannelTest::peersSeeEachOthersKeys()
{
    Served served({&m_desk});
    QObject scope;
    QSslSocket *tls = tlsClient(m_phone, served.server.serverPort(), &scope);
    QTRY_COMPARE_WITH_TIMEOUT(served.sockets.size(), 1, 10000);
    QTRY_VERIFY(tls->isEncrypted());
    QCOMPARE(tls->sessionProtocol(), QSsl::TlsV1_3);
    QCOMPARE(channel::peerKeyId(tls), m_desk.keyId());
    QCOMPARE(channel::peerKeyId(served.sockets[0].data()), m_phone.keyId());
    QVERIFY(channel::peerIs(served.sockets[0], m_phone.keyId()));
    QVERIFY(!channel::peerIs(served.sockets[0], m_desk.keyId()));
    QVERIFY(!channel::peerIs(served.sockets[0], QByteArray()));
}

void ChannelTest::silentAndStuckConnectionsAreClosed()
{
    test::FakeClock clock;
    Served served({&m_desk, &clock, 10000});
    QObject scope;
    QTcpSocket silent(&scope);
    silent.connectToHost(QHostAddress::LocalHost, served.server.serverPort());
    QVERIFY(silent.waitForConnected(5000));
    // A TLS hello cut short: the handshake starts and never ends.
    QTcpSocket stuck(&scope);
    stuck.connectToHost(QHostAddress::LocalHost, served.server.serverPort());
    QVERIFY(stuck.waitForConnected(5000));
    stuck.write(QByteArray::fromHex("160301"));
    QTRY_COMPARE_WITH_TIMEOUT(served.server.greeter()->greeting(), 2, 5000);
    clock.advance(9000);
    QCOMPARE(served.server.greeter()->greeting(), 2);
    clock.advance(2000);
    QCOMPARE(served.server.greeter()->greeting(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(silent.state(), QAbstractSocket::UnconnectedState, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(stuck.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(served.refusals.contains(QStringLiteral("said nothing in time")));
    QVERIFY(served.refusals.contains(QStringLiteral("TLS handshake not finished in time")));
    QVERIFY(served.sockets.isEmpty());
}

void ChannelTest::excessConnectionsAreRefused()
{
    ChannelGreeter::Options options{&m_desk};
    options.maxGreeting = 2;
    Served served(options);
    QObject scope;
    QList<QTcpSocket *> clients;
    for (int i = 0; i < 3; ++i) {
        auto *c = new QTcpSocket(&scope);
        c->connectToHost(QHostAddress::LocalHost, served.server.serverPort());
        QVERIFY(c->waitForConnected(5000));
        clients << c;
    }
    QTRY_COMPARE_WITH_TIMEOUT(served.refusals.size(), 1, 5000);
    QCOMPARE(served.refusals.first(), QStringLiteral("too many connections still greeting"));
    QCOMPARE(served.server.greeter()->greeting(), 2);
    // Once one is handed on there is room again.
    clients[0]->write("x");
    QTRY_COMPARE_WITH_TIMEOUT(served.sockets.size(), 1, 5000);
    auto *late = new QTcpSocket(&scope);
    late->connectToHost(QHostAddress::LocalHost, served.server.serverPort());
    QVERIFY(late->waitForConnected(5000));
    late->write("y");
    QTRY_COMPARE_WITH_TIMEOUT(served.sockets.size(), 2, 5000);
}

void ChannelTest::olderTlsIsRefused()
{
    Served served({&m_desk});
    QObject scope;
    auto *old = new QSslSocket(&scope);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    old->setSslConfiguration(config);
    QSignalSpy failed(old, &QSslSocket::errorOccurred);
    old->connectToHostEncrypted(QStringLiteral("127.0.0.1"), served.server.serverPort());
    QTRY_VERIFY_WITH_TIMEOUT(!failed.isEmpty(), 10000);
    QVERIFY(!old->isEncrypted());
    QTRY_VERIFY_WITH_TIMEOUT(!served.refusals.isEmpty(), 5000);
    QVERIFY(served.sockets.isEmpty());
}

void ChannelTest::withoutKeyOrPlainTheFormIsRefused()
{
    ChannelGreeter::Options noKey;
    Served keyless(noKey);
    ChannelGreeter::Options tlsOnly{&m_desk};
    tlsOnly.acceptPlain = false;
    Served sealedOnly(tlsOnly);
    QObject scope;
    tlsClient(m_phone, keyless.server.serverPort(), &scope);
    QTcpSocket plain(&scope);
    plain.connectToHost(QHostAddress::LocalHost, sealedOnly.server.serverPort());
    QVERIFY(plain.waitForConnected(5000));
    plain.write("TW_HELLO:");
    QTRY_COMPARE_WITH_TIMEOUT(keyless.refusals, QStringList{QStringLiteral("no key pair for TLS")}, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(sealedOnly.refusals, QStringList{QStringLiteral("not TLS")}, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(plain.state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(keyless.sockets.isEmpty() && sealedOnly.sockets.isEmpty());
}

QTEST_GUILESS_MAIN(ChannelTest)
#include "tst_channel.moc"
