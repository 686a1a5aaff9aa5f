// The web remote under a hostile host on the same network, on loopback: the
// server runs in a child process of its own (its memory is what is
// measured), the attacker in another, and a legitimate browser in this one.
//
//   web_abuse_bench [seconds]
//
// Scenarios, each for the given time (10 s by default):
//   pings, no code     one connection from 127.0.0.2 floods pings and never
//                      reads; it reconnects whenever it is closed
//   pings, with code   three such connections that proved the right code
//   half-open heads    sixteen unfinished requests held from 127.0.0.2,
//                      reopened as soon as one is dropped
// Meanwhile a signed-in browser from 127.0.0.3 pings every 50 ms (its round
// trip is how long input waits behind the attack), and, for the heads, loads
// the page from 127.0.0.3 every 250 ms. Prints the server's resident memory
// (idle, peak, 2 s after the attack) and the legitimate client's figures.
#include "../../tests/web/sealed_page.h"
#include "desktop/web_remote/web_remote_server.h"
#include "platform/preferences_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tw;

namespace {

// --- the server ------------------------------------------------------------

int runServer()
{
    MemoryPreferencesStore prefs;
    WebRemoteServer::Options o;
    // Port 0 lets the kernel pick a free port; the number chosen is printed below for the parent
    // to read.
    o.port = 0;
    o.bindAddress = QHostAddress::AnyIPv4;
    o.preferences = &prefs;
    // Mouse events are dropped, so the benchmark never moves a real pointer.
    o.dispatchEvent = [](const MouseEvent &) {};
    WebRemoteServer server(o);
    if (!server.start())
        return 1;
    // Server::start parses exactly this line, the port and the code separated by one space; the
    // flush matters because stdout to a pipe is block-buffered and the parent would otherwise
    // wait.
    printf("%u %s\n", server.port(), qPrintable(server.code()));
    fflush(stdout);
    // Runs until the parent kills the process in ~Server.
    return QCoreApplication::exec();
}

// --- the attacker (plain blocking sockets: as fast as the kernel lets it) ---

int connectFrom(const char *from, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    // A small receive buffer fills quickly when the socket is never read, so the server's replies
    // back up on its side.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // With one-second send and receive timeouts, a blocked send or recv returns an error instead
    // of hanging, which writeAll and openFlooder treat as a dropped connection.
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0
        || ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Loops because send may take only part of the buffer; a zero or negative return (peer closed,
// timeout) fails the whole write, and MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + done, size_t(bytes.size() - done), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Upgrades (and proves the code when there is one); the socket or -1.
int openFlooder(quint16 port, const QByteArray &code)
{
    const int fd = connectFrom("127.0.0.2", port);
    if (fd < 0)
        return -1;
    // The Sec-WebSocket-Key is a constant, and the Sec-WebSocket-Accept in the reply is never
    // checked.
    const QByteArray request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port)
        + "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        + QByteArray("0123456789abcdef").toBase64() + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    QByteArray head;
    char buf[512];
    if (!writeAll(fd, request)) {
        ::close(fd);
        return -1;
    }
    // Reads until the end of the response head; any bytes after the blank line may already be the
    // server's first frame and are kept in head.
    while (!head.contains("\r\n\r\n")) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        head.append(buf, n);
    }
    if (!head.startsWith("HTTP/1.1 101")) {
        ::close(fd);
        return -1;
    }
    // With no code the socket stays upgraded but not signed in, which is the "no code" scenario.
    if (code.isEmpty())
        return fd;
    test::PageLink link;
    if (!writeAll(fd, websocket::encodeFrame(websocket::Opcode::text, link.hello(), true, 7))) {
        ::close(fd);
        return -1;
    }
    // The desktop's hello: one short text frame.
    QByteArray rest = head.mid(head.indexOf("\r\n\r\n") + 4);
    // The low seven bits of the second byte give the payload length of a short unmasked frame; for
    // example 0x20 means 32 payload bytes, so the loop waits until 34 bytes have arrived.
    while (rest.size() < 2 || rest.size() < 2 + (rest.at(1) & 0x7f)) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ::close(fd);
            return -1;
        }
        rest.append(buf, n);
    }
    // The code and the desktop's hello produce the answer, and the sealed page proof is then sent
    // as a binary frame; any failure closes the socket and yields -1.
    if (!link.answer(QString::fromLatin1(code), rest.mid(2, rest.at(1) & 0x7f))
        || !writeAll(fd, websocket::encodeFrame(websocket::Opcode::binary, link.out.seal(webseal::pageProof), true, 7))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int runPingFlood(quint16 port, const QByteArray &code, int connections, int seconds)
{
    // 512 pings of 125 bytes each (the largest payload a control frame may carry) are prebuilt
    // once and resent whole on every pass.
    QByteArray burst;
    for (int i = 0; i < 512; ++i)
        burst += websocket::encodeFrame(websocket::Opcode::ping, QByteArray(125, 'p'), true, 0x01020304);
    // A slot holding -1 is closed and is reopened on the next pass, so a connection the server
    // drops comes back at once.
    QList<int> fds(connections, -1);
    qint64 opened = 0, sent = 0;
    QElapsedTimer t;
    t.start();
    // No sleep: the loop writes as fast as the send timeouts allow.
    while (t.elapsed() < seconds * 1000) {
        for (int &fd : fds) {
            if (fd < 0) {
                fd = openFlooder(port, code);
                if (fd < 0)
                    continue;
                ++opened;
            }
            // A failed write means the server closed the socket or stopped reading for a second;
            // the slot is reset for reconnecting.
            if (writeAll(fd, burst)) {
                sent += burst.size();
            } else {
                ::close(fd);
                fd = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    // Goes to stderr, which the parent forwards to its own stderr.
    fprintf(stderr, "attacker: %lld connections opened, %.1f MB of pings sent\n", opened, double(sent) / 1e6);
    return 0;
}

// Holds count connections, each carrying a request head without its final blank line, so no
// request ever completes.
int runHeads(quint16 port, int count, int seconds)
{
    QList<int> fds(count, -1);
    qint64 opened = 0;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < seconds * 1000) {
        for (int &fd : fds) {
            if (fd >= 0) {
                // Dropped by the server?
                pollfd p{fd, POLLIN, 0};
                char c;
                if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0) {
                    ::close(fd);
                    fd = -1;
                }
            }
            if (fd < 0) {
                fd = connectFrom("127.0.0.2", port);
                // opened counts only reconnects whose head was fully written; a failed write
                // leaves an open fd that is checked again on the next pass.
                if (fd >= 0 && writeAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n"))
                    ++opened;
            }
        }
        ::usleep(2000);
    }
    for (int fd : fds)
        if (fd >= 0)
            ::close(fd);
    fprintf(stderr, "attacker: %lld unfinished requests opened\n", opened);
    return 0;
}

// --- the measuring side ----------------------------------------------------

double rssMb(qint64 pid)
{
    // VmRSS is reported in kB, so "VmRSS:   20480 kB" gives 20.0; -1 means the process or the line
    // is gone.
    QFile f(QStringLiteral("/proc/%1/status").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// The list is taken by value so sorting leaves the caller's copy alone; the index is min(n-1,
// floor(p·n)), so with 200 samples p=0.99 picks index 198 and p=1.0 is clamped to 199, the
// maximum.
double pct(QList<double> v, double p)
{
    if (v.isEmpty())
        return -1;
    std::sort(v.begin(), v.end());
    return v.at(std::min<qsizetype>(v.size() - 1, qsizetype(p * v.size())));
}

// Keeps this process's timers and sockets running while it waits, handing control back at least
// every 10 ms to check the clock.
void spin(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// Runs this same program in "server" mode as a child process, so its memory can be read apart from
// the measuring process; the destructor kills it, so each scenario gets a fresh server.
struct Server {
    QProcess process;
    quint16 port = 0;
    QByteArray code;
    bool start()
    {
        process.setProgram(QCoreApplication::applicationFilePath());
        process.setArguments({QStringLiteral("server")});
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        if (!process.waitForReadyRead(20000))
            return false;
        const QList<QByteArray> fields = process.readLine().trimmed().split(' ');
        if (fields.size() != 2)
            return false;
        // A malformed port becomes 0, which fails later at connect.
        port = fields[0].toUShort();
        code = fields[1];
        return true;
    }
    ~Server()
    {
        process.kill();
        process.waitForFinished(5000);
    }
};

void scenario(const char *name, const QStringList &attack, int seconds, bool loadPages)
{
    Server server;
    if (!server.start()) {
        printf("%s: the server did not start\n", name);
        return;
    }
    const qint64 pid = server.process.processId();
    // Half a second to settle before the idle memory figure is taken.
    spin(500);
    const double idle = rssMb(pid);

    // The legitimate browser, signed in before the attack.
    test::RawWebSocket browser;
    test::PageLink link;
    bool signedIn = browser.open(server.port, QHostAddress(QStringLiteral("127.0.0.3")));
    if (signedIn)
        signedIn = test::signInRaw(browser, QString::fromLatin1(server.code), link);
    // Maps each ping's decimal payload to its send time in nanoseconds; a pong (opcode 0xA)
    // carrying that payload gives one round trip and removes the entry, so a repeated pong counts
    // only once.
    QHash<QByteArray, qint64> pingSent;
    QList<double> rtt;
    int pings = 0;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&browser.socket, &QTcpSocket::readyRead, [&] {
        const qsizetype before = browser.frames.size();
        browser.pump();
        for (qsizetype i = before; i < browser.frames.size(); ++i)
            if (browser.frames[i].opcode == 0xA && pingSent.contains(browser.frames[i].payload))
                rtt << double(clock.nsecsElapsed() - pingSent.take(browser.frames[i].payload)) / 1e6;
    });
    QTimer pinger;
    QObject::connect(&pinger, &QTimer::timeout, [&] {
        const QByteArray id = QByteArray::number(++pings);
        pingSent.insert(id, clock.nsecsElapsed());
        browser.send(websocket::Opcode::ping, id);
    });

    int loads = 0, loaded = 0;
    QList<double> loadMs;
    QTimer loader;
    QObject::connect(&loader, &QTimer::timeout, [&] {
        auto *s = new QTcpSocket;
        s->bind(QHostAddress(QStringLiteral("127.0.0.3")), 0);
        auto *answer = new QByteArray;
        const qint64 at = clock.nsecsElapsed();
        ++loads;
        QObject::connect(s, &QTcpSocket::connected, [s] { s->write("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); });
        QObject::connect(s, &QTcpSocket::readyRead, [s, answer] { *answer += s->readAll(); });
        QObject::connect(s, &QTcpSocket::stateChanged, [&, s, answer, at](QAbstractSocket::SocketState st) {
            if (st != QAbstractSocket::UnconnectedState)
                return;
            if (answer->startsWith("HTTP/1.1 200 ")) {
                ++loaded;
                loadMs << double(clock.nsecsElapsed() - at) / 1e6;
            }
            delete answer;
            s->deleteLater();
        });
        s->connectToHost(QHostAddress::LocalHost, server.port);
    });

    QProcess attacker;
    attacker.setProgram(QCoreApplication::applicationFilePath());
    QStringList args = attack;
    // The placeholders take the live port and code, and the duration is appended, so
    // {"pings","<port>","-","1"} becomes five arguments after the program name, matching main's
    // argc == 6 check.
    args.replaceInStrings(QStringLiteral("<port>"), QString::number(server.port));
    args.replaceInStrings(QStringLiteral("<code>"), QString::fromLatin1(server.code));
    args << QString::number(seconds);
    attacker.setArguments(args);
    attacker.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Pings start before the child process, so the round trips cover the whole flood.
    pinger.start(50);
    if (loadPages)
        loader.start(250);
    attacker.start();
    double peak = idle;
    QElapsedTimer t;
    t.start();
    // Samples the server's memory about every 100 ms for at least one second and while the child
    // runs, giving up 30 s after the planned end.
    while (attacker.state() != QProcess::NotRunning || t.elapsed() < 1000) {
        spin(100);
        peak = std::max(peak, rssMb(pid));
        if (t.elapsed() > (seconds + 30) * 1000)
            break;
    }
    pinger.stop();
    loader.stop();
    // Two quiet seconds after the pings stop, for the memory left behind.
    spin(2000);
    const double after = rssMb(pid);
    const bool stillSignedIn = browser.socket.state() == QAbstractSocket::ConnectedState;

    printf("%s, %d s:\n", name, seconds);
    printf("  server RSS: idle %.1f MB, peak %.1f MB, 2 s after %.1f MB\n", idle, peak, after);
    printf("  legitimate browser (127.0.0.3): %s; %d pings, %lld answered, round trip median %.2f ms, p99 %.2f ms, max %.2f ms\n",
           signedIn ? (stillSignedIn ? "signed in throughout" : "signed in, later closed") : "could not sign in", pings,
           qint64(rtt.size()), pct(rtt, 0.5), pct(rtt, 0.99), pct(rtt, 1.0));
    if (loadPages)
        printf("  page loads from 127.0.0.3: %d of %d, median %.2f ms, max %.2f ms\n", loaded, loads, pct(loadMs, 0.5),
               pct(loadMs, 1.0));
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::signal(SIGPIPE, SIG_IGN);
    // The one program plays three roles: the server, one of the two flooding modes, or, otherwise,
    // the parent that runs the scenarios.
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "server")
        return runServer();
    // "-" on the command line stands for "no code".
    if (mode == "pings" && argc == 6)
        return runPingFlood(quint16(atoi(argv[2])), QByteArray(argv[3]) == "-" ? QByteArray() : QByteArray(argv[3]),
                            atoi(argv[4]), atoi(argv[5]));
    if (mode == "heads" && argc == 5)
        return runHeads(quint16(atoi(argv[2])), atoi(argv[3]), atoi(argv[4]));
    // Any other first argument is read as seconds; a non-number gives 0, which becomes 1.
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    // The scenarios run one after another, each with its own server process.
    scenario("pings, no code, 1 connection", {QStringLiteral("pings"), QStringLiteral("<port>"), QStringLiteral("-"),
                                              QStringLiteral("1")},
             seconds, false);
    scenario("pings, with the code, 3 connections", {QStringLiteral("pings"), QStringLiteral("<port>"),
                                                     QStringLiteral("<code>"), QStringLiteral("3")},
             seconds, false);
    scenario("16 half-open request heads", {QStringLiteral("heads"), QStringLiteral("<port>"), QStringLiteral("16")},
             seconds, true);
    printf("load average: ");
    // The system load average is printed at the end, next to the timings.
    QFile load(QStringLiteral("/proc/loadavg"));
    if (load.open(QIODevice::ReadOnly))
        printf("%s", load.readAll().constData());
    return 0;
}
