/*
 * Serves canned HTTP answers on a free localhost port. onConnection adopts each accepted socket
 * and sends its data to onData, which buffers until the request head ends, records the path and
 * writes the response stored for that path. Sockets are kept through QPointer, so dropAll aborts
 * only those still alive; each one deletes itself once it disconnects.
 */
#include "update_http_server.h"

#include <QTcpSocket>

namespace tw::test {

namespace {
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}
} // namespace

UpdateHttpServer::UpdateHttpServer(QObject *parent) : QObject(parent)
{
    connect(&m_server, &QTcpServer::newConnection, this, &UpdateHttpServer::onConnection);
}

UpdateHttpServer::~UpdateHttpServer() { dropAll(); }

// Port 0 lets the system pick a free port, which baseUrl and url then read back from the server.
bool UpdateHttpServer::listen() { return m_server.listen(QHostAddress::LocalHost, 0); }

QUrl UpdateHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort()));
}

QUrl UpdateHttpServer::url(const QString &path) const
{
    QUrl u = baseUrl();
    u.setPath(path);
    return u;
}

void UpdateHttpServer::dropAll()
{
    for (const QPointer<QTcpSocket> &s : std::as_const(m_sockets))
        if (s)
            s->abort();
    m_sockets.clear();
}

void UpdateHttpServer::onConnection()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        ++m_connections;
        m_sockets << socket;
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void UpdateHttpServer::onData(QTcpSocket *socket)
{
    QByteArray &buffer = m_pending[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    // The path is the second space-separated token of the first line, so "GET /x.bin HTTP/1.1"
    // records "/x.bin"; a line without a space records an empty path.
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    m_pending.remove(socket);
    // One request per connection: later bytes on this socket are no longer read.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    const QString path = requestLine.size() > 1 ? QString::fromLatin1(requestLine[1]) : QString();
    m_requests << path;
    if (m_silent)
        return;

    // A path with no setResponse entry gets a 404 with the body "not here".
    const Response response = m_responses.value(path, Response{404, "not here"});
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
    head += "Content-Type: application/octet-stream\r\nConnection: close\r\n";
    if (response.withLength)
        head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
    head += "\r\n";
    socket->write(head);
    // A held response leaves the socket open with a partial body until dropAll or the client ends
    // it.
    if (response.holdAfter >= 0) {
        socket->write(response.body.left(response.holdAfter));
        return;
    }
    socket->write(response.body);
    socket->disconnectFromHost();
}

} // namespace tw::test
