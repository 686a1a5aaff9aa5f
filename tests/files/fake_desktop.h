#pragma once

// A desktop that answers the file protocol with whatever a test hands it:
// for hostile listings, downloads that stop short and odd names. Listens on
// loopback; every connection reads the request word and its path line and
// gets the reply set for that word.

#include "protocol/transfer.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>

namespace tw::test {

class FakeDesktop : public QObject {
public:
    struct Reply {
        QByteArray bytes;
        // Close when written; false keeps the connection open, silent.
        bool close = true;
    };
    // Given the request word and the decoded path.
    std::function<Reply(const QByteArray &word, const QString &path)> answer;
    QStringList requests; // "WORD path", in order
    // The answer to "TWHOME"; empty answers as a desktop that predates it.
    QString home;

    FakeDesktop()
    {
        ok = server.listen(QHostAddress::LocalHost, 0);
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection())
                serve(s);
        });
    }
    quint16 port() const { return server.serverPort(); }
    bool ok = false;

    // A listing line with folders d0000… and files f000000… (1 KiB each).
    static QByteArray bigListing(const QString &path, int dirs, int files)
    {
        QByteArray line = "OK:{\"path\":\"" + path.toUtf8() + "\",\"parent\":\"/\",\"dirs\":[";
        for (int i = 0; i < dirs; ++i)
            line += (i ? ",\"" : "\"") + path.toUtf8() + "/d" + QByteArray::number(i).rightJustified(4, '0') + '"';
        line += "],\"files\":[";
        for (int i = 0; i < files; ++i) {
            const QByteArray name = "f" + QByteArray::number(i).rightJustified(6, '0');
            line += (i ? ",{" : "{") + QByteArray("\"name\":\"") + name + "\",\"path\":\"" + path.toUtf8() + '/'
                    + name + "\",\"size\":1024,\"modified\":1700000000000}";
        }
        return line + "]}\n";
    }

private:
    void serve(QTcpSocket *s)
    {
        auto buffer = std::make_shared<QByteArray>();
        connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        connect(s, &QTcpSocket::readyRead, s, [this, s, buffer] {
            buffer->append(s->readAll());
            const qsizetype first = buffer->indexOf('\n');
            // "TWHOME" is a word alone; every other request has a path line
            if (first >= 0 && buffer->left(first) == transfer::wordHome) {
                buffer->clear();
                requests << QString::fromLatin1(transfer::wordHome);
                s->write(home.isEmpty() ? QByteArray("ERR:Unknown command\n") : transfer::homeReply(home));
                s->disconnectFromHost();
                return;
            }
            const qsizetype second = first < 0 ? -1 : buffer->indexOf('\n', first + 1);
            if (second < 0 || !answer)
                return;
            const QByteArray word = buffer->left(first);
            const QString path = TWTransfer::decodeName(QByteArrayView(*buffer).sliced(first + 1, second - first - 1))
                                     .value_or(QString());
            buffer->clear();
            requests << QString::fromLatin1(word) + QLatin1Char(' ') + path;
            const Reply reply = answer(word, path);
            s->write(reply.bytes);
            if (reply.close)
                s->disconnectFromHost(); // after what is written has gone
        });
    }

    QTcpServer server;
};

} // namespace tw::test
