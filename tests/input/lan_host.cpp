// A host on the test network, run inside its own network namespace: speaks
// the desktop's protocols at the wire level and reports what came back.
// Commands on standard input, one per line, answers on standard output:
//   hello ADDRESS          control connection + "TW_HELLO:1" → "HELLO <reply>"
//                          (and "CONTROL CLOSED" whenever the desktop ends it)
//   bye                    "TW_BYE" on the control connection → "BYE"
//   moves N DX DY ADDRESS  N move datagrams to the event port → "SENT N"
//   files ADDRESS          a listing of "/" on 52005 → "FILES <bytes> <first 40 chars>"
//   cmd ADDRESS            "echo lan-host" on 52006 → "CMD <bytes>"
//   forge N KIND SOURCE ADDRESS
//                          N datagrams to the event port with SOURCE forged as
//                          their sender (raw socket): KIND plain (move JSON),
//                          sealed (marker, random counter and bytes) or mixed
//                          → "FORGED <sent>"
//   replay HEX SOURCE ADDRESS N
//                          the datagram HEX, N times, from SOURCE → "REPLAYED <sent>"
//   quit
#include "command_lines.h"
#include "protocol/input_protocol.h"
#include "protocol/transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTextStream>
#include <QUdpSocket>
#include <QRandomGenerator>
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// One request on a fresh connection; everything the server sent until it
// closed (or 10 s passed, which a test reads as a failure to close).
QByteArray request(const QString &address, quint16 port, const QByteArray &bytes)
{
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(5000))
        return "(no connection)";
    socket.write(bytes);
    QByteArray received;
    QElapsedTimer timer;
    timer.start();
    while (socket.state() == QAbstractSocket::ConnectedState && timer.elapsed() < 10000) {
        socket.waitForReadyRead(200);
        received += socket.readAll();
    }
    received += socket.readAll();
    return received;
}

// One UDP datagram with a source address that is not ours, the way someone
// else on the network could send it. false when the raw socket refuses.
bool sendForged(int raw, const QString &source, const QString &target, quint16 port, const QByteArray &payload)
{
    QByteArray packet(int(sizeof(iphdr) + sizeof(udphdr)) + payload.size(), '\0');
    auto *ip = reinterpret_cast<iphdr *>(packet.data());
    auto *udp = reinterpret_cast<udphdr *>(packet.data() + sizeof(iphdr));
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(quint16(packet.size()));
    ip->saddr = inet_addr(source.toLatin1().constData());
    ip->daddr = inet_addr(target.toLatin1().constData());
    udp->source = htons(40000 + QRandomGenerator::global()->bounded(20000));
    udp->dest = htons(port);
    udp->len = htons(quint16(sizeof(udphdr) + payload.size()));
    udp->check = 0; // optional over IPv4
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload.constData(), size_t(payload.size()));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = ip->daddr;
    return ::sendto(raw, packet.constData(), size_t(packet.size()), 0, reinterpret_cast<sockaddr *>(&to), sizeof to)
        == packet.size();
}

QByteArray forgedPayload(const QString &kind, int i)
{
    const bool plain = kind == QLatin1String("plain") || (kind == QLatin1String("mixed") && i % 2 == 0);
    if (plain)
        return TWProtocol::movePacket(3, 3).toUtf8();
    // What a sealed datagram looks like, made without the session key.
    QByteArray bytes(9 + 24 + 16, '\0');
    bytes[0] = 0x02;
    for (int b = 1; b < bytes.size(); ++b)
        bytes[b] = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

QByteArray line(const QString &text)
{
    return TWTransfer::encodeName(text).toLatin1() + '\n';
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTcpSocket control;
    QUdpSocket events;
    events.bind(QHostAddress::AnyIPv4, 0);
    QObject::connect(&control, &QTcpSocket::disconnected, [] { say(QStringLiteral("CONTROL CLOSED")); });

    test::readCommandLines([&](const QStringList &words) {
        const QString verb = words.value(0);
        if (verb == QLatin1String("hello") && words.size() == 2) {
            control.abort();
            control.connectToHost(words[1], control::controlPort);
            if (!control.waitForConnected(5000)) {
                say(QStringLiteral("HELLO (no connection)"));
                return;
            }
            control.write("TW_HELLO:1");
            QByteArray reply;
            while (!reply.startsWith("TW_OK:") || reply.size() < 7) {
                if (!control.waitForReadyRead(5000))
                    break;
                reply += control.readAll();
            }
            say(QStringLiteral("HELLO ") + QString::fromUtf8(reply));
        } else if (verb == QLatin1String("bye")) {
            control.write("TW_BYE");
            control.waitForBytesWritten(2000);
            control.disconnectFromHost();
            say(QStringLiteral("BYE"));
        } else if (verb == QLatin1String("moves") && words.size() == 5) {
            const int count = words[1].toInt();
            const QByteArray packet = TWProtocol::movePacket(words[2].toDouble(), words[3].toDouble()).toUtf8();
            int sent = 0;
            for (int i = 0; i < count; ++i) {
                if (events.writeDatagram(packet, QHostAddress(words[4]), control::eventPort) == packet.size())
                    ++sent;
                if (i % 64 == 63)
                    ::usleep(1000); // the bridge's queue is small; nothing is meant to be lost on the way
            }
            say(QStringLiteral("SENT %1").arg(sent));
        } else if (verb == QLatin1String("files") && words.size() == 2) {
            const QByteArray got = request(words[1], transfer::filePort, "TWLIST\n" + line(QStringLiteral("/")));
            say(QStringLiteral("FILES %1 %2").arg(got.size()).arg(QString::fromUtf8(got.left(40))));
        } else if (verb == QLatin1String("cmd") && words.size() == 2) {
            const QByteArray got = request(words[1], transfer::commandPort, "TWCMD\n" + line(QStringLiteral("echo lan-host")));
            say(QStringLiteral("CMD %1").arg(got.size()));
        } else if ((verb == QLatin1String("forge") && words.size() == 5)
                   || (verb == QLatin1String("replay") && words.size() == 5)) {
            const bool replay = verb == QLatin1String("replay");
            const int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
            const int count = replay ? words[4].toInt() : words[1].toInt();
            const QString source = replay ? words[2] : words[3];
            const QString target = replay ? words[3] : words[4];
            int sent = 0;
            for (int i = 0; raw >= 0 && i < count; ++i) {
                const QByteArray payload = replay ? QByteArray::fromHex(words[1].toLatin1()) : forgedPayload(words[2], i);
                if (sendForged(raw, source, target, control::eventPort, payload))
                    ++sent;
                if (i % 64 == 63)
                    ::usleep(1000);
            }
            if (raw >= 0)
                ::close(raw);
            say(QStringLiteral("%1 %2").arg(replay ? QStringLiteral("REPLAYED") : QStringLiteral("FORGED")).arg(sent));
        } else if (verb == QLatin1String("quit")) {
            QCoreApplication::quit();
        } else {
            say(QStringLiteral("ERROR unknown command"));
        }
    });
    say(QStringLiteral("READY"));
    return app.exec();
}
