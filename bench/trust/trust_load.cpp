// Load for bench/trust/run.sh, against a desktop on 127.0.0.1: the phone
// (127.0.0.1, trusted) connects, listens to the sound and then keeps sending
// pointer moves and asking for a folder listing, while other hosts on
// loopback (127.0.0.2 …) send 100 MiB lines without a line end to the
// control, file and sound ports, hold 1 000 idle connections and one sound
// client that never reads. Prints what got through.
//   tw_trust_load SECONDS
#include "protocol/input_protocol.h"
#include "protocol/transfer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUdpSocket>
#include <cstdio>
#include <memory>
#include <vector>

using namespace tw;

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

const QHostAddress desktop(QStringLiteral("127.0.0.1"));

std::unique_ptr<QTcpSocket> connectFrom(const QString &from, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->bind(QHostAddress(from), 0);
    socket->connectToHost(desktop, port);
    return socket;
}

// Writes up to total bytes of 'A' without a line end, as fast as the peer
// takes them, and counts what it took before it closed.
struct Flood {
    QString name;
    std::unique_ptr<QTcpSocket> socket;
    qint64 total = 0;
    qint64 written = 0;
    bool closed = false;
    QByteArray chunk = QByteArray(256 * 1024, 'A');

    Flood(QString n, const QString &from, quint16 port, qint64 bytes) : name(std::move(n)), total(bytes)
    {
        socket = connectFrom(from, port);
        QObject::connect(socket.get(), &QTcpSocket::connected, socket.get(), [this] { pump(); });
        QObject::connect(socket.get(), &QTcpSocket::bytesWritten, socket.get(), [this](qint64 n) {
            written += n;
            pump();
        });
        QObject::connect(socket.get(), &QTcpSocket::disconnected, socket.get(), [this] { closed = true; });
        QObject::connect(socket.get(), &QTcpSocket::errorOccurred, socket.get(), [this] { closed = true; });
    }
    void pump()
    {
        if (closed || socket->bytesToWrite() > 1024 * 1024)
            return;
        const qint64 queued = written + socket->bytesToWrite();
        if (queued < total)
            socket->write(chunk.left(int(std::min<qint64>(chunk.size(), total - queued))));
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;

    // The phone: hello, then one move far left so the tracked and the real
    // pointer agree (at the screen's left edge).
    QTcpSocket control;
    control.connectToHost(desktop, control::controlPort);
    if (!control.waitForConnected(5000)) {
        say("ERROR no desktop");
        return 1;
    }
    control.write("TW_HELLO:1");
    if (!control.waitForReadyRead(5000) || !control.readAll().startsWith("TW_OK:")) {
        say("ERROR no answer");
        return 1;
    }
    QUdpSocket events;
    events.bind(desktop, 0);
    events.writeDatagram(TWProtocol::movePacket(-5000, -5000).toUtf8(), desktop, control::eventPort);

    // The phone listens to the sound once capture has started.
    std::unique_ptr<QTcpSocket> sound;
    QByteArray soundBytes;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 20000) {
        sound = connectFrom(QStringLiteral("127.0.0.1"), 52003);
        if (sound->waitForConnected(500))
            break;
        sound.reset();
        QCoreApplication::processEvents();
        QThread::msleep(200);
    }
    if (!sound) {
        say("ERROR the sound stream never opened");
        return 1;
    }
    qint64 soundReceived = 0;
    QObject::connect(sound.get(), &QTcpSocket::readyRead, sound.get(), [&] { soundReceived += sound->readAll().size(); });
    sound->write("GET /audio.pcm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    say("ADMITTED");

    int movesSent = 0;
    int listings = 0;
    int listingFailures = 0;
    qint64 worstListingMs = 0;
    std::vector<std::unique_ptr<Flood>> floods;
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    std::unique_ptr<QTcpSocket> stalled;
    QTimer moves;
    QTimer listing;

    QTimer::singleShot(3000, [&] {
        say("LOAD");
        const qint64 mib100 = 100LL * 1024 * 1024;
        floods.push_back(std::make_unique<Flood>(QStringLiteral("control port, another host"), QStringLiteral("127.0.0.3"),
                                                 control::controlPort, mib100));
        floods.push_back(std::make_unique<Flood>(QStringLiteral("file port, the phone's address"), QStringLiteral("127.0.0.1"),
                                                 transfer::filePort, mib100));
        floods.push_back(std::make_unique<Flood>(QStringLiteral("sound port, the phone's address"), QStringLiteral("127.0.0.1"),
                                                 52003, mib100));
        // 1 000 idle connections from other hosts, spread over the TCP ports.
        const quint16 ports[] = {control::controlPort, transfer::filePort, transfer::commandPort, 52003};
        for (int i = 0; i < 1000; ++i)
            idle.push_back(connectFrom(QStringLiteral("127.0.1.%1").arg(1 + i % 250), ports[i % 4]));
        // A second sound client of the phone that never reads.
        stalled = connectFrom(QStringLiteral("127.0.0.1"), 52003);
        stalled->setReadBufferSize(1);
        stalled->write("GET /audio.pcm HTTP/1.1\r\n\r\n");

        QObject::connect(&moves, &QTimer::timeout, [&] {
            if (events.writeDatagram(TWProtocol::movePacket(1, 0).toUtf8(), desktop, control::eventPort) > 0)
                ++movesSent;
        });
        moves.start(20);
        QObject::connect(&listing, &QTimer::timeout, [&] {
            QElapsedTimer t;
            t.start();
            QTcpSocket files;
            files.connectToHost(desktop, transfer::filePort);
            QByteArray reply;
            if (files.waitForConnected(3000)) {
                files.write("TWLIST\n" + TWTransfer::encodeName(QStringLiteral("/")).toLatin1() + '\n');
                while (files.waitForReadyRead(5000))
                    reply += files.readAll();
            }
            ++listings;
            if (!reply.startsWith("OK:"))
                ++listingFailures;
            worstListingMs = std::max(worstListingMs, t.elapsed());
        });
        listing.start(1000);
        QTimer::singleShot(seconds * 1000, [&] {
            moves.stop();
            listing.stop();
            int open = 0;
            for (const auto &s : idle)
                open += s->state() == QAbstractSocket::ConnectedState ? 1 : 0;
            say(QStringLiteral("MOVES %1").arg(movesSent));
            say(QStringLiteral("LISTINGS %1 failed %2 worst %3 ms").arg(listings).arg(listingFailures).arg(worstListingMs));
            say(QStringLiteral("SOUND the phone received %1 bytes").arg(soundReceived));
            say(QStringLiteral("IDLE %1 of 1000 connections still open").arg(open));
            say(QStringLiteral("STALLED sound client %1").arg(stalled->state() == QAbstractSocket::ConnectedState
                                                                ? QStringLiteral("still connected")
                                                                : QStringLiteral("dropped")));
            for (const auto &f : floods)
                say(QStringLiteral("FLOOD %1: %2 bytes taken, %3").arg(f->name).arg(f->written)
                        .arg(f->closed ? QStringLiteral("closed by the desktop") : QStringLiteral("still open")));
            QCoreApplication::quit();
        });
    });
    return app.exec();
}
