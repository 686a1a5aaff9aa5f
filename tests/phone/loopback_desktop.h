#pragma once

// A small scripted desktop on loopback: answers the hello on its control
// port with "TW_OK:" and its name, and records every input datagram.
#include "phone/connection_service.h"

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

namespace tw::test {

class LoopbackDesktop : public QObject {
public:
    explicit LoopbackDesktop(const QString &name) : m_name(name)
    {
        QVERIFY(m_control.listen(QHostAddress::LocalHost, 0));
        QVERIFY(m_events.bind(QHostAddress::LocalHost, 0));
        QObject::connect(&m_control, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_control.nextPendingConnection()) {
                m_clients.append(s);
                QObject::connect(s, &QTcpSocket::readyRead, this, [this, s] {
                    const QByteArray data = s->readAll();
                    if (data.contains("TW_HELLO:"))
                        s->write("TW_OK:" + m_name.toUtf8());
                });
            }
        });
        QObject::connect(&m_events, &QUdpSocket::readyRead, this, [this] {
            while (m_events.hasPendingDatagrams())
                packets.append(QString::fromUtf8(m_events.receiveDatagram().data()));
        });
    }

    quint16 controlPort() const { return m_control.serverPort(); }
    quint16 eventPort() const { return m_events.localPort(); }

    // A phone's connection to this desktop, timed by clock, remembering in preferences.
    ConnectionService::Options phoneOptions(Clock *clock, PreferencesStore *preferences) const
    {
        ConnectionService::Options o;
        o.controlPort = controlPort();
        o.eventPort = eventPort();
        o.clock = clock;
        o.preferences = preferences;
        return o;
    }

    // The desktop goes away: every control connection is closed.
    void dropClients()
    {
        for (const auto &c : m_clients)
            if (c)
                c->close();
    }

    // Everything received up to (not including) the first packet equal to
    // sentinel, once it has arrived; fails the test if it never does.
    QStringList until(const QString &sentinel, int timeoutMs = 10000)
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(packets.contains(sentinel), timeoutMs); }();
        const QStringList before = packets.mid(0, packets.indexOf(sentinel));
        packets = packets.mid(packets.indexOf(sentinel) + 1);
        return before;
    }

    QStringList packets;

private:
    QString m_name;
    QTcpServer m_control;
    QUdpSocket m_events;
    QList<QPointer<QTcpSocket>> m_clients;
};

} // namespace tw::test
