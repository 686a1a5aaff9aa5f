#pragma once

// A WebSocket client that writes its frames by hand, so a test or benchmark
// can send what a browser never would (unmasked frames, floods of pings) and
// can leave what the server sends unread.

#include "protocol/websocket_frame.h"

#include <QHostAddress>
#include <QList>
#include <QTcpSocket>
#include <QTest>
#include <optional>
#include <sys/socket.h>

namespace tw::test {

class RawWebSocket {
public:
    struct Frame {
        quint8 opcode = 0;
        QByteArray payload;
    };

    // Connects (from the given local address when set), asks for the
    // upgrade and waits for the server's 101 with the right accept key.
    bool open(quint16 port, const QHostAddress &from = {}, const QHostAddress &to = QHostAddress::LocalHost,
              int timeoutMs = 10000)
    {
        if (!from.isNull() || receiveBuffer > 0) {
            if (!socket.bind(from.isNull() ? QHostAddress(QHostAddress::AnyIPv4) : from, 0))
                return false;
            // A small window: what the peer sends and this side leaves unread soon stops in the server.
            if (receiveBuffer > 0)
                ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        socket.connectToHost(to, port);
        if (!QTest::qWaitFor([this] { return socket.state() == QAbstractSocket::ConnectedState; }, timeoutMs))
            return false;
        const QByteArray key = QByteArray("0123456789abcdef").toBase64();
        socket.write("GET /ws HTTP/1.1\r\nHost: " + to.toString().toLatin1() + ':' + QByteArray::number(port)
                     + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key
                     + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!QTest::qWaitFor(
                [this] {
                    m_buffer += socket.readAll();
                    return m_buffer.contains("\r\n\r\n") || socket.state() != QAbstractSocket::ConnectedState;
                },
                timeoutMs))
            return false;
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return false;
        const QByteArray head = m_buffer.left(end);
        m_buffer.remove(0, end + 4);
        return head.startsWith("HTTP/1.1 101 ") && head.contains("Sec-WebSocket-Accept: " + websocket::acceptKey(key));
    }

    void send(websocket::Opcode op, QByteArrayView payload, bool masked = true)
    {
        socket.write(websocket::encodeFrame(op, payload, true, masked ? std::optional<quint32>(0x1badb002) : std::nullopt));
    }
    void sendText(const QString &text, bool masked = true) { send(websocket::Opcode::text, text.toUtf8(), masked); }

    // Reads what has come and splits it into the server's (unmasked) frames.
    void pump()
    {
        m_buffer += socket.readAll();
        for (;;) {
            if (m_buffer.size() < 2)
                return;
            const auto *p = reinterpret_cast<const quint8 *>(m_buffer.constData());
            qsizetype header = 2;
            quint64 length = p[1] & 0x7F;
            if (length == 126) {
                if (m_buffer.size() < 4)
                    return;
                length = (quint64(p[2]) << 8) | p[3];
                header = 4;
            } else if (length == 127) {
                if (m_buffer.size() < 10)
                    return;
                length = 0;
                for (int i = 0; i < 8; ++i)
                    length = (length << 8) | p[2 + i];
                header = 10;
            }
            if (quint64(m_buffer.size() - header) < length)
                return;
            frames.append({quint8(p[0] & 0x0F), m_buffer.mid(header, qsizetype(length))});
            m_buffer.remove(0, header + qsizetype(length));
        }
    }

    // Waits until the server has closed the connection.
    bool waitClosed(int timeoutMs = 10000)
    {
        const bool closed = QTest::qWaitFor(
            [this] {
                pump();
                return socket.state() == QAbstractSocket::UnconnectedState;
            },
            timeoutMs);
        pump();
        return closed;
    }

    // The code of the server's close frame, if one came.
    std::optional<quint16> closeCode() const
    {
        for (const Frame &f : frames)
            if (f.opcode == 0x8 && f.payload.size() >= 2)
                return quint16((quint8(f.payload[0]) << 8) | quint8(f.payload[1]));
        return std::nullopt;
    }
    QStringList texts() const
    {
        QStringList out;
        for (const Frame &f : frames)
            if (f.opcode == 0x1)
                out << QString::fromUtf8(f.payload);
        return out;
    }
    int count(quint8 opcode) const
    {
        int n = 0;
        for (const Frame &f : frames)
            n += f.opcode == opcode ? 1 : 0;
        return n;
    }

    QTcpSocket socket;
    QList<Frame> frames;
    int receiveBuffer = 0; // set before open(); the system's default when 0

private:
    QByteArray m_buffer;
};

} // namespace tw::test
