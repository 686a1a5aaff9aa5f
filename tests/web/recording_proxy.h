/*
 * RecordingProxy listens on a free localhost port. Each browser connection it accepts gets its own
 * socket to the target, created as a child of the browser socket. Bytes from the target are logged
 * and passed straight back. Bytes from the browser wait in pending until the target side is
 * connected; then the HTTP head goes on whole, and after a WebSocket upgrade the rest is cut into
 * complete frames. Each Connection stays in connections as long as the proxy does, so its recorded
 * bytes outlive the sockets.
 */
#pragma once
// A TCP relay between a browser and the web remote that keeps every byte
// either way, splits the browser's WebSocket frames (unmasked, so a test can
// look for plain text in them) and, when asked, sends the next binary frame
// twice: what someone on the network could record and replay.

#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <memory>
#include <vector>

namespace tw::test {

class RecordingProxy : public QObject {
public:
    struct Frame {
        quint8 opcode = 0;
        QByteArray raw;     // as on the wire, masked
        QByteArray payload; // unmasked
    };
    struct Connection {
        QPointer<QTcpSocket> browser;
        QPointer<QTcpSocket> desktop;
        QByteArray fromBrowser; // every byte, head and frames
        QByteArray fromDesktop;
        bool webSocket = false;
        bool headDone = false;
        QByteArray pending; // browser bytes not yet passed on
        QList<Frame> frames;
    };

    RecordingProxy(const QHostAddress &target, quint16 port) : m_target(target), m_port(port)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
        m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

    // The next binary frame from the browser goes out twice.
    bool duplicateNextBinary = false;
    // Each Connection sits in its own heap block, so the raw pointers the lambdas hold stay valid
    // when the vector grows.
    std::vector<std::unique_ptr<Connection>> connections;

    QByteArray everythingFromBrowsers() const
    {
        QByteArray all;
        for (const auto &c : connections)
            all += c->fromBrowser;
        return all;
    }
    QList<Frame> frames() const
    {
        QList<Frame> all;
        for (const auto &c : connections)
            all += c->frames;
        return all;
    }

private:
    void accept()
    {
        while (QTcpSocket *browser = m_server.nextPendingConnection()) {
            auto c = std::make_unique<Connection>();
            Connection *conn = c.get();
            conn->browser = browser;
            // As a child of the browser socket, the target socket is deleted along with it, and
            // the QPointer then reads null.
            conn->desktop = new QTcpSocket(browser);
            QTcpSocket *desktop = conn->desktop;
            connections.push_back(std::move(c));
            // fromBrowser also runs on connect, because browser bytes that came first are still
            // waiting in pending.
            QObject::connect(desktop, &QTcpSocket::connected, this, [this, conn] { fromBrowser(conn); });
            QObject::connect(browser, &QTcpSocket::readyRead, this, [this, conn] { fromBrowser(conn); });
            QObject::connect(desktop, &QTcpSocket::readyRead, this, [conn] {
                const QByteArray bytes = conn->desktop->readAll();
                conn->fromDesktop += bytes;
                if (conn->browser)
                    conn->browser->write(bytes);
            });
            QObject::connect(desktop, &QTcpSocket::disconnected, this, [conn] {
                if (conn->browser)
                    conn->browser->disconnectFromHost();
            });
            QObject::connect(browser, &QTcpSocket::disconnected, this, [conn] {
                if (conn->desktop)
                    conn->desktop->disconnectFromHost();
                // Once the browser socket is gone, both QPointers read null, and any later signal
                // only logs.
                if (conn->browser)
                    conn->browser->deleteLater();
            });
            desktop->connectToHost(m_target, m_port);
        }
    }

    void fromBrowser(Connection *c)
    {
        if (!c->browser || !c->desktop)
            return;
        const QByteArray bytes = c->browser->readAll();
        c->fromBrowser += bytes;
        c->pending += bytes;
        // Until the target is connected, bytes are only stored, so nothing is written to an
        // unconnected socket.
        if (c->desktop->state() != QAbstractSocket::ConnectedState)
            return;
        if (!c->headDone) {
            const qsizetype end = c->pending.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            c->headDone = true;
            // The check runs on the lowercased head, so any capitalisation of "Upgrade: websocket"
            // counts.
            c->webSocket = c->pending.left(end).toLower().contains("upgrade: websocket");
            c->desktop->write(c->pending.left(end + 4));
            c->pending.remove(0, end + 4);
        }
        if (!c->webSocket) {
            // Plain HTTP after the head is passed on as it comes, without framing.
            c->desktop->write(std::exchange(c->pending, {}));
            return;
        }
        // Whole frames only, so one can be sent again on its own.
        for (;;) {
            const QByteArray &p = c->pending;
            if (p.size() < 2)
                return;
            qsizetype at = 2;
            // The low 7 bits give the length; 126 means a 16-bit length follows and 127 a 64-bit
            // one. For example, 0x85 means masked with 5 bytes: the mask starts at 2, the payload
            // at 6, and raw is 11 bytes.
            quint64 length = quint8(p[1]) & 0x7f;
            if (length == 126) {
                if (p.size() < 4)
                    return;
                length = (quint64(quint8(p[2])) << 8) | quint8(p[3]);
                at = 4;
            } else if (length == 127) {
                if (p.size() < 10)
                    return;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | quint8(p[2 + i]);
                at = 10;
            }
            const bool masked = quint8(p[1]) & 0x80;
            const qsizetype maskAt = at;
            if (masked)
                at += 4;
            // A frame that hasn't fully arrived stays in pending until more bytes come in.
            if (quint64(p.size() - at) < length)
                return;
            Frame f;
            f.opcode = quint8(p[0]) & 0x0f;
            f.raw = p.left(at + qsizetype(length));
            f.payload = p.mid(at, qsizetype(length));
            if (masked)
                for (qsizetype i = 0; i < f.payload.size(); ++i)
                    f.payload[i] = char(f.payload[i] ^ p[maskAt + (i % 4)]);
            c->pending.remove(0, f.raw.size());
            c->desktop->write(f.raw);
            // Only a binary frame (opcode 2) uses up the flag, and it does so once; the copy is
            // sent right after the original, byte for byte.
            if (f.opcode == 0x2 && duplicateNextBinary) {
                duplicateNextBinary = false;
                c->desktop->write(f.raw);
            }
            c->frames << f;
        }
    }

    QTcpServer m_server;
    QHostAddress m_target;
    quint16 m_port;
};

} // namespace tw::test
