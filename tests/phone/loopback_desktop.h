#pragma once

// A small desktop on loopback that speaks version 2 of the control protocol:
// TLS with its own key, hello, pairing with a code, answer, goodbye. It
// records what the phone said and opens every input datagram with the session
// key it handed out. Pairing is allowed at once unless the test decides.
#include "phone/connection_service.h"
#include "protocol/secure_control.h"
#include "security/channel.h"
#include "security/identity.h"
#include "security/pairing.h"
#include "security/sealed_datagram.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTest>
#include <QUdpSocket>
#include <memory>
#include <vector>

namespace tw::test {

class LoopbackDesktop : public QObject {
public:
    enum class Decision { allow, deny, wait };

    // One control connection as the desktop sees it.
    struct Peer {
        QPointer<QSslSocket> socket;
        QByteArray phoneKeyId;
        secure::LineReader reader;
        std::optional<secure::Hello> hello;
        QByteArray desktopNonce;
        QString code;          // once the phone revealed its nonce
        bool commitmentKept = false;
        int byes = 0;
        bool admitted = false;
        QList<secure::Message> messages; // everything the phone sent, in order
    };

    explicit LoopbackDesktop(const QString &name = QStringLiteral("studio-pc"), quint16 controlPort = 0,
                             const QHostAddress &address = QHostAddress::LocalHost)
        : identity(Identity::generate(name)), phoneIdentity(Identity::generate(QStringLiteral("phone"))),
          m_name(name), m_address(address), m_server(ChannelGreeter::Options{&identity})
    {
        QVERIFY(!identity.keyId().isEmpty());
        QVERIFY(m_server.listen(address, controlPort));
        QVERIFY(m_events.bind(address, 0));
        QObject::connect(&m_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (auto *s = qobject_cast<QSslSocket *>(m_server.nextPendingConnection()))
                accept(s);
        });
        QObject::connect(&m_events, &QUdpSocket::readyRead, this, [this] {
            while (m_events.hasPendingDatagrams()) {
                const QByteArray data = m_events.receiveDatagram().data();
                datagrams.append(data);
                QByteArray plain;
                if (m_opener && m_opener->open(data, &plain) == sealed::OpenResult::opened)
                    packets.append(QString::fromUtf8(plain));
                else
                    ++unopened;
            }
        });
    }

    quint16 controlPort() const { return m_server.serverPort(); }
    quint16 eventPort() const { return m_events.localPort(); }

    // A phone's connection to this desktop, timed by clock, remembering in
    // preferences, with phoneIdentity as its key.
    ConnectionService::Options phoneOptions(Clock *clock, PreferencesStore *preferences) const
    {
        ConnectionService::Options o;
        o.controlPort = controlPort();
        o.eventPort = eventPort();
        o.clock = clock;
        o.preferences = preferences;
        o.identity = &phoneIdentity;
        o.deviceName = QStringLiteral("test-phone");
        return o;
    }

    Peer *peer() const { return m_peers.empty() ? nullptr : m_peers.back().get(); }
    int connections() const { return int(m_peers.size()); }

    // The person at the desktop answers a phone waiting for it.
    void allow() { answer(peer(), Decision::allow); }
    void deny() { answer(peer(), Decision::deny); }

    // The desktop goes away: every control connection is closed.
    void dropClients()
    {
        for (const auto &p : m_peers)
            if (p->socket)
                p->socket->close();
    }

    // The desktop program quits (stop) and comes back with the same key on
    // the same port (start).
    void stop()
    {
        m_port = m_server.serverPort();
        dropClients();
        m_server.close();
    }
    bool start() { return m_server.listen(m_address, m_port); }
    // Connected and admitted: an Ok went out on a connection still open.
    bool admitted() const { return peer() && peer()->socket && peer()->socket->state() == QAbstractSocket::ConnectedState && peer()->admitted; }

    // Everything received up to (not including) the first packet equal to
    // sentinel, once it has arrived; fails the test if it never does.
    QStringList until(const QString &sentinel, int timeoutMs = 10000)
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(packets.contains(sentinel), timeoutMs); }();
        const QStringList before = packets.mid(0, packets.indexOf(sentinel));
        packets = packets.mid(packets.indexOf(sentinel) + 1);
        return before;
    }

    Identity identity;      // the desktop's key
    Identity phoneIdentity; // the key phoneOptions gives the phone
    Decision decision = Decision::allow;
    QList<QByteArray> trustedPhones;    // key ids admitted without a code when pinned
    QByteArray sessionKey;              // of the latest Ok
    QStringList packets;                // opened datagrams
    QList<QByteArray> datagrams;        // every datagram as it came
    int unopened = 0;
    int plainConnections = 0;           // version-1 connections (our phone must never make one)

private:
    void accept(QSslSocket *s)
    {
        s->setParent(this);
        if (!s->isEncrypted()) {
            ++plainConnections;
            s->abort();
            return;
        }
        auto peer = std::make_unique<Peer>();
        peer->socket = s;
        peer->phoneKeyId = channel::peerKeyId(s);
        Peer *p = peer.get();
        m_peers.push_back(std::move(peer));
        QObject::connect(s, &QSslSocket::readyRead, this, [this, p] { onData(p); });
        if (s->bytesAvailable() > 0)
            onData(p);
    }

    void onData(Peer *p)
    {
        if (!p->socket)
            return;
        p->reader.feed(p->socket->readAll());
        secure::Message m;
        QString error;
        while (p->socket && p->reader.next(&m, &error) == secure::LineReader::Status::message) {
            p->messages.append(m);
            if (const auto *hello = std::get_if<secure::Hello>(&m)) {
                p->hello = *hello;
                if (hello->pinned && trustedPhones.contains(p->phoneKeyId)) {
                    sendOk(p);
                } else {
                    p->desktopNonce = pairing::newNonce();
                    p->socket->write(secure::encode(secure::Pair{p->desktopNonce}));
                }
            } else if (const auto *reveal = std::get_if<secure::Reveal>(&m)) {
                p->commitmentKept = p->hello && pairing::keepsCommitment(p->hello->commitment, reveal->nonce);
                if (!p->commitmentKept) {
                    p->socket->abort();
                    return;
                }
                p->code = pairing::code(identity.keyId(), p->phoneKeyId, p->desktopNonce, reveal->nonce);
                if (decision != Decision::wait)
                    answer(p, decision);
            } else if (std::holds_alternative<secure::Bye>(m)) {
                ++p->byes;
            }
        }
    }

    void answer(Peer *p, Decision d)
    {
        if (!p || !p->socket)
            return;
        if (d == Decision::allow) {
            trustedPhones.append(p->phoneKeyId);
            sendOk(p);
        } else if (d == Decision::deny) {
            p->socket->write(secure::encode(secure::Denied{}));
            p->socket->disconnectFromHost();
        }
    }

    void sendOk(Peer *p)
    {
        p->admitted = true;
        sessionKey = sealed::newSessionKey();
        m_opener = std::make_unique<sealed::Opener>(sessionKey);
        p->socket->write(secure::encode(secure::Ok{m_name, sessionKey}));
    }

    QString m_name;
    QHostAddress m_address;
    quint16 m_port = 0;
    ChannelServer m_server;
    QUdpSocket m_events;
    std::vector<std::unique_ptr<Peer>> m_peers;
    std::unique_ptr<sealed::Opener> m_opener;
};

} // namespace tw::test
