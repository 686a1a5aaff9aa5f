#pragma once

#include "protocol/transfer.h"
#include "desktop/files/file_server_control.h"

#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <memory>
#include <optional>

class QTcpSocket;

namespace tw {

class ChannelServer;
class Clock;
class DataUsage;
class Identity;
struct FileServerContext;

// The desktop side of the file and command service: lists folders, streams
// files both ways, makes and renames entries and runs shell commands for the
// one phone address it is told to serve.
class FileTransferServer : public QObject, public FileServerControl {
    Q_OBJECT
public:
    struct Options {
        quint16 filePort = transfer::filePort;
        quint16 commandPort = transfer::commandPort;
        // Tests bind to loopback.
        QHostAddress bindAddress = QHostAddress::AnyIPv4;
        DataUsage *dataUsage = nullptr; // the process-wide meter when null
        Clock *clock = nullptr;         // the system clock when null
        // What a listing request with an empty path lists (reported as its path).
        QString rootPath = QStringLiteral("/");
        // The folder the phone opens first; the user's home when empty.
        QString homePath;
        int maxConnections = 64;
        int maxCommands = 16;
        // The list of upload temporaries not yet done with; those a previous
        // run left are removed at start. Empty: not kept.
        QString uploadRegistryPath;
        // The key pair shown to phones that connect with TLS; the process's when null.
        const Identity *identity = nullptr;
    };

    explicit FileTransferServer(QObject *parent = nullptr);
    explicit FileTransferServer(Options options, QObject *parent = nullptr);
    // Closes the listeners. Accepted connections and running commands are not
    // cut: they finish on their own.
    ~FileTransferServer() override;

    // Binds the file port and then the command port; "" or the error.
    QCoro::Task<QString> start() override;
    // Closes the listeners only.
    QCoro::Task<> stop() override;
    // From the first call on only this address is served; "" serves nobody.
    // With a key id only TLS connections from the address whose peer holds
    // that key; without one, plain connections from the address.
    void allowClient(const QString &address, const QByteArray &keyId = {}) override;

    bool isListening() const { return !m_listeners.isEmpty(); }
    // The bound ports (useful when 0 was asked for); 0 when not bound.
    quint16 filePort() const;
    quint16 commandPort() const;
    bool restricted() const { return m_restricted; }
    std::optional<QString> allowedAddress() const { return m_allowed; }
    QByteArray allowedKeyId() const { return m_allowedKey; }
    int openConnections() const;
    int runningCommands() const;

    // A factory for ServerService; the program's, which keeps the list of
    // upload temporaries in the settings folder.
    static FileServerFactory factory();
    static FileServerFactory factory(Options options);

private:
    QString bind(quint16 port);
    void onNewConnections(ChannelServer *server);
    void onConnection(QTcpSocket *socket);
    // Why this connection may not be served; empty when it may.
    QString refusal(QTcpSocket *socket) const;
    bool serves(const QString &peer, const QByteArray &keyId) const;

    Options m_options;
    std::shared_ptr<FileServerContext> m_context;
    QList<ChannelServer *> m_listeners;
    bool m_restricted = false;
    std::optional<QString> m_allowed;
    QByteArray m_allowedKey;
};

} // namespace tw
