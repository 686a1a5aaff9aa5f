#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QUrl>

class QTcpSocket;

namespace tw::test {

// A tiny HTTP/1.1 responder on 127.0.0.1 for the update tests: one canned
// answer per path, "Connection: close" after each.
class UpdateHttpServer : public QObject {
    Q_OBJECT
public:
    struct Response {
        int status = 200;
        QByteArray body;
        bool withLength = true;  // else the body ends when the connection closes
        qint64 holdAfter = -1;   // send this many body bytes, then nothing more
    };

    explicit UpdateHttpServer(QObject *parent = nullptr);
    ~UpdateHttpServer() override;

    bool listen();
    QUrl baseUrl() const;
    QUrl url(const QString &path) const;
    quint16 port() const { return m_server.serverPort(); }

    void setResponse(const QString &path, const Response &response) { m_responses.insert(path, response); }
    // Accepts connections and reads requests but never answers.
    void setSilent(bool silent) { m_silent = silent; }

    QStringList requests() const { return m_requests; }
    int connections() const { return m_connections; }
    // Closes every open connection (a held response ends as a broken body).
    void dropAll();

private:
    void onConnection();
    void onData(QTcpSocket *socket);

    QTcpServer m_server;
    QHash<QString, Response> m_responses;
    QHash<QTcpSocket *, QByteArray> m_pending;
    QList<QPointer<QTcpSocket>> m_sockets;
    QStringList m_requests;
    int m_connections = 0;
    bool m_silent = false;
};

} // namespace tw::test
