// A host on the test network, run inside its own network namespace: speaks
// the desktop's protocols at the wire level and reports what came back.
// Commands on standard input, one per line, answers on standard output:
//   hello ADDRESS          control connection + "TW_HELLO:1" → "HELLO <reply>"
//                          (and "CONTROL CLOSED" whenever the desktop ends it)
//   bye                    "TW_BYE" on the control connection → "BYE"
//   moves N DX DY ADDRESS  N move datagrams to the event port → "SENT N"
//   files ADDRESS          a listing of "/" on 52005 → "FILES <bytes> <first 40 chars>"
//   cmd ADDRESS            "echo lan-host" on 52006 → "CMD <bytes>"
//   quit
#include "protocol/input_protocol.h"
#include "protocol/transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTextStream>
#include <QUdpSocket>
#include <cstdio>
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

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype lf;
        while ((lf = pending.indexOf('\n')) >= 0) {
            const QStringList words = QString::fromUtf8(pending.left(lf)).split(u' ', Qt::SkipEmptyParts);
            pending.remove(0, lf + 1);
            const QString verb = words.value(0);
            if (verb == QLatin1String("hello") && words.size() == 2) {
                control.abort();
                control.connectToHost(words[1], control::controlPort);
                if (!control.waitForConnected(5000)) {
                    say(QStringLiteral("HELLO (no connection)"));
                    continue;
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
            } else if (verb == QLatin1String("quit")) {
                QCoreApplication::quit();
            } else {
                say(QStringLiteral("ERROR unknown command"));
            }
        }
    });
    say(QStringLiteral("READY"));
    return app.exec();
}
