#pragma once

// The phone's side of the desktop's server on loopback, for the tests that
// drive the server in process: its control connection, its event socket and
// the server's options that go with them.
#include "core/clock.h"
#include "desktop/data_usage.h"
#include "desktop/server_service.h"
#include "security/identity.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>

namespace tw {
// Server states by name in Qt Test's failure messages.
inline char *toString(const ServerState &state)
{
    return qstrdup(qPrintable(serverStateName(state)));
}
} // namespace tw

namespace tw::test {

inline const QHostAddress loopbackHost(QStringLiteral("127.0.0.1"));

// What the server answers a hello with.
inline QByteArray helloAnswer() { return "TW_OK:" + QHostInfo::localHostName().toUtf8(); }

// A server listening on loopback at ports (control, event), with one fixed
// interface address for the address it shows.
inline ServerService::Options loopbackServerOptions(const QList<quint16> &ports, Clock *clock, DataUsage *usage)
{
    ServerService::Options o;
    o.controlPort = ports[0];
    o.eventPort = ports[1];
    o.bindAddress = loopbackHost;
    o.clock = clock;
    o.dataUsage = usage;
    o.interfaceAddresses = [] { return QList<QList<QHostAddress>>{{QHostAddress("192.168.1.20")}}; };
    // Never the user's own key pair from their preferences.
    static const Identity desktop = Identity::generate(QStringLiteral("test desktop"));
    o.identity = &desktop;
    return o;
}

// A connection to the control port that says nothing by itself.
inline bool connectSilently(QTcpSocket &socket, quint16 controlPort)
{
    socket.connectToHost(loopbackHost, controlPort);
    return socket.waitForConnected(3000);
}

// A phone on loopback. Loopback answers for all of 127/8, so each phone can
// have an address of its own.
struct LoopbackPhone {
    QTcpSocket control;
    QUdpSocket events;
    quint16 eventPort = 0;
    QByteArray received; // all the server has answered

    bool connectTo(quint16 controlPort, quint16 udpPort, const QHostAddress &from = loopbackHost)
    {
        eventPort = udpPort;
        if (!events.bind(from, 0) || !control.bind(from, 0))
            return false;
        return connectSilently(control, controlPort);
    }
    // Says hello and waits for the whole answer (or the connection's end),
    // spinning the event loop: the server runs on this thread too.
    QByteArray hello()
    {
        control.write("TW_HELLO:1");
        control.flush();
        const QByteArray expected = helloAnswer();
        (void)QTest::qWaitFor([&] {
            received += control.readAll();
            return received.size() >= expected.size() || control.state() != QAbstractSocket::ConnectedState;
        }, 10000);
        return received;
    }
    void send(const QByteArray &datagram) { events.writeDatagram(datagram, loopbackHost, eventPort); }
    bool closedByServer()
    {
        return QTest::qWaitFor([&] { return control.state() == QAbstractSocket::UnconnectedState; }, 10000);
    }
};

} // namespace tw::test
