// The phone side of the cross-host test, run inside its own network
// namespace: finds a desktop by broadcast, connects (version 2: it says
// "KEY <its key>" at start and "PAIRING <code>" while the desktop decides),
// then takes commands on standard input ("move DX DY", "click BUTTON", "bye")
// and reports on standard output. Its key lives in the preferences of the
// HOME it is given. With --intruder ADDRESS it only fires plain input
// datagrams at ADDRESS's event port without any handshake, and exits.
#include "phone/connection_service.h"
#include "phone/server_discovery_service.h"
#include "security/identity.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTextStream>
#include <QTimer>
#include <QUdpSocket>
#include <cstdio>
#include <unistd.h>

using namespace tw;

namespace {

// Writes one line and flushes at once. Stdout is buffered when it is a pipe, and the reading
// process needs each report as it happens.
void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

int intrude(const QString &address)
{
    QUdpSocket socket;
    // Port 0 lets the system pick any free local port; a failed bind exits with code 2.
    if (!socket.bind(QHostAddress::AnyIPv4, 0)) {
        say("ERROR bind " + socket.errorString());
        return 2;
    }
    int sent = 0;
    // Five rounds of one move and one right click make ten plain protocol datagrams, sent straight
    // to the event port with no connection set up first.
    for (int i = 0; i < 5; ++i) {
        for (const QString &packet : {TWProtocol::movePacket(300, 300), TWProtocol::clickPacket("right")})
            if (socket.writeDatagram(packet.toUtf8(), QHostAddress(address), control::eventPort) > 0)
                ++sent;
    }
    say(QStringLiteral("SENT %1").arg(sent));
    // Exits 0 only when all ten writes were accepted by the socket, and 1 otherwise; SENT reports
    // the count either way.
    return sent == 10 ? 0 : 1;
}

class PhoneClient : public QObject {
public:
    // Exit codes: 3 when no running desktop turns up within discoverTimeoutMs, 4 when the connect
    // fails, and 0 after a goodbye.
    explicit PhoneClient(int discoverTimeoutMs)
    {
        QObject::connect(&m_discovery, &ServerDiscoveryService::changed, this, [this] { onServers(); });
        QObject::connect(&m_connection, &ConnectionService::changed, this, [this] {
            // Reports only the pairing state, with the code and the target address, so whoever
            // reads stdout can approve the phone at the desktop.
            if (m_connection.state() == ConnectionState::pairing)
                say(QStringLiteral("PAIRING %1 %2").arg(m_connection.pairingCode(), m_connection.targetIp()));
        });
        QObject::connect(&m_giveUp, &QTimer::timeout, this, [] {
            say("ERROR no running desktop found");
            QCoreApplication::exit(3);
        });
        m_giveUp.setSingleShot(true);
        // The give-up timer starts before discovery, so it also covers a sweep that finds only
        // stopped desktops.
        m_giveUp.start(discoverTimeoutMs);
        m_discovery.start();
    }

private:
    void onServers()
    {
        // Discovery keeps emitting changed after a hit. This flag makes only the first running
        // desktop start a connection.
        if (m_connecting)
            return;
        for (const DiscoveredServer &s : m_discovery.servers()) {
            if (!s.running)
                continue;
            m_connecting = true;
            m_giveUp.stop();
            say(QStringLiteral("FOUND %1 %2 platform=%3").arg(s.name, s.address, s.platform));
            say("STATUS " + m_discovery.sweepStatus());
            // Not awaited: the coroutine carries on in the event loop. The give-up timer is
            // already stopped, so a slow connect cannot trigger exit code 3.
            connectTo(s.address);
            return;
        }
    }

    QCoro::Task<> connectTo(QString address)
    {
        const bool ok = co_await m_connection.connect(address);
        if (!ok) {
            say("ERROR " + m_connection.errorMessage());
            QCoreApplication::exit(4);
            co_return;
        }
        say("CONNECTED " + m_connection.serverName() + " key=" + QString::fromLatin1(m_connection.serverKeyId().toHex()));
        // Commands are read only once connected; before that, standard input is left unread.
        m_stdin = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
        QObject::connect(m_stdin, &QSocketNotifier::activated, this, [this] { onCommand(); });
    }

    void onCommand()
    {
        char buffer[256];
        // Reads at most 255 bytes. n is 0 at end of input and negative on error, and either one
        // ends the session the way bye does.
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer - 1);
        if (n <= 0) {
            // Disabled first, because end of input stays readable and would otherwise fire again
            // while the disconnect is awaited.
            m_stdin->setEnabled(false);
            bye();
            return;
        }
        // Input may arrive in pieces or as several lines at once. Text after the last newline
        // waits in m_pending for the next read.
        m_pending += QString::fromUtf8(buffer, int(n));
        while (m_pending.contains(QLatin1Char('\n'))) {
            const qsizetype at = m_pending.indexOf(QLatin1Char('\n'));
            // simplified collapses runs of whitespace, so "move  3   4" gives three words.
            // value(0) is empty for a blank line, which matches no command.
            const QStringList words = m_pending.left(at).simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
            m_pending.remove(0, at + 1);
            // Lines with the wrong word count or an unknown command are dropped without a reply.
            if (words.value(0) == QLatin1String("move") && words.size() == 3) {
                m_connection.sendMove(words[1].toDouble(), words[2].toDouble());
                say("SENT move");
            } else if (words.value(0) == QLatin1String("click") && words.size() == 2) {
                m_connection.sendClick(words[1]);
                say("SENT click");
            } else if (words.value(0) == QLatin1String("bye")) {
                m_stdin->setEnabled(false);
                bye();
                // Returns at once, so lines after bye in the same read are not acted on.
                return;
            }
        }
    }

    QCoro::Task<> bye()
    {
        co_await m_connection.disconnect();
        say("DISCONNECTED");
        QCoreApplication::exit(0);
    }

    ServerDiscoveryService m_discovery;
    ConnectionService m_connection;
    QTimer m_giveUp;
    QSocketNotifier *m_stdin = nullptr;
    QString m_pending;
    bool m_connecting = false;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // Intruder mode needs exactly one argument after the flag, and it never loads a key or starts
    // discovery.
    if (args.size() == 3 && args[1] == QLatin1String("--intruder"))
        return intrude(args[2]);
    const Identity *identity = Identity::process();
    if (!identity) {
        say("ERROR no key pair");
        return 2;
    }
    say("KEY " + QString::fromLatin1(identity->keyId().toHex()));
    // Twenty seconds to find a running desktop. The client lives on the stack for the whole event
    // loop.
    PhoneClient client(20000);
    return app.exec();
}
