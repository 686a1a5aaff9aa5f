#pragma once

// A file server on loopback ports and a raw client for its wire protocol.

#include "core/clock.h"
#include "protocol/transfer.h"
#include "desktop/data_usage.h"
#include "desktop/files/file_transfer_server.h"
#include "test_helpers.h"
#include "test_keys.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTest>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tw::test {

inline void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    f.write(content);
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

inline QByteArray enc(const QString &text)
{
    return TWTransfer::encodeName(text).toLatin1() + '\n';
}

inline QByteArray word(const char *w)
{
    return QByteArray(w) + '\n';
}

// sealed: the phone on loopback holds TestKeys::phone() and is served only
// through TLS; otherwise it speaks version 1 (plain).
struct ServerFixture {
    explicit ServerFixture(FileTransferServer::Options extra = {}, bool allowLoopback = true, bool sealed = false)
    {
        const auto ports = freePorts(2);
        extra.filePort = ports[0];
        extra.commandPort = ports[1];
        extra.bindAddress = QHostAddress::LocalHost;
        extra.dataUsage = &usage;
        if (!extra.identity)
            extra.identity = &TestKeys::desktop();
        server = std::make_unique<FileTransferServer>(extra);
        if (allowLoopback)
            server->allowClient(QStringLiteral("127.0.0.1"), sealed ? TestKeys::phone().keyId() : QByteArray());
        error = QCoro::waitFor(server->start());
    }
    quint16 filePort() const { return server->filePort(); }
    quint16 commandPort() const { return server->commandPort(); }

    DataUsage usage{Clock::system()};
    std::unique_ptr<FileTransferServer> server;
    QString error;
};

// A connection that writes a request and collects everything until the
// server closes its side.
class RawClient {
public:
    explicit RawClient(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        connected = socket.waitForConnected(3000);
    }
    // The server runs in this same event loop, so every wait here spins it.
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
    }
    // Spins until everything written has left (or timeoutMs passes).
    bool flushed(int timeoutMs = 5000)
    {
        return QTest::qWaitFor([this] { return socket.bytesToWrite() == 0; }, timeoutMs);
    }
    // Reads until the server closes (or timeoutMs passes); returns all bytes.
    QByteArray readAll(int timeoutMs = 5000)
    {
        (void)QTest::qWaitFor(
            [this] {
                received.append(socket.readAll());
                return socket.state() != QAbstractSocket::ConnectedState;
            },
            timeoutMs);
        received.append(socket.readAll());
        return received;
    }
    // Reads until received holds a line feed (or timeoutMs passes).
    QByteArray readLine(int timeoutMs = 5000)
    {
        (void)QTest::qWaitFor(
            [this] {
                received.append(socket.readAll());
                return received.contains('\n')
                       || (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0);
            },
            timeoutMs);
        const qsizetype lf = received.indexOf('\n');
        if (lf < 0)
            return {};
        const QByteArray line = received.left(lf);
        received.remove(0, lf + 1);
        return line;
    }
    bool closedByServer() const { return socket.state() != QAbstractSocket::ConnectedState; }

    QTcpSocket socket;
    QByteArray received;
    bool connected = false;
};

// One request on its own connection; everything the server sent back.
inline QByteArray exchange(quint16 port, const QByteArray &request, int timeoutMs = 5000)
{
    RawClient client(port);
    if (!client.connected)
        return "(not connected)";
    client.send(request);
    return client.readAll(timeoutMs);
}

} // namespace tw::test
