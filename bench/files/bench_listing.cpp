// How the phone's files tool takes a big folder: a desktop on loopback
// answers one listing of N entries (100 000 by default), the tool lists it,
// and this prints how long that took, the longest the event loop stood
// still meanwhile, and the process's memory.
//   tw_files_bench_listing [entries...]
#include "phone/connection_service.h"
#include "ui/phone/tools/files_tool.h"
#include "ui/phone/tools/files_tool_rows.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <cstdio>

using namespace tw;

namespace {

// kB from /proc/self/status: VmRSS (now) or VmHWM (the peak).
long statusKb(const char *key)
{
    // statusKb returns -1 when the file cannot be opened or no line starts with the key. Otherwise
    // it takes the first word after the key. For example, "VmRSS:    52340 kB" trims to "52340 kB"
    // and returns 52340.
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(key))
            return line.mid(qstrlen(key)).trimmed().split(' ').first().toLong();
    return -1;
}

// Builds the whole reply as one newline-terminated line: "OK:" and a JSON object in which a tenth
// of the entries are folders and the rest are files. For example, 25 entries gives folders
// "/big/folder 0" and "/big/folder 1", plus 23 files sized 1000 to 1022 bytes.
QByteArray listing(int entries)
{
    const int dirs = entries / 10;
    QByteArray line = "OK:{\"path\":\"/big\",\"parent\":\"/\",\"dirs\":[";
    for (int i = 0; i < dirs; ++i)
        line += (i ? ",\"/big/folder " : "\"/big/folder ") + QByteArray::number(i) + '"';
    line += "],\"files\":[";
    for (int i = 0; i < entries - dirs; ++i) {
        const QByteArray name = "holiday photo " + QByteArray::number(i) + ".jpg";
        line += (i ? ",{" : "{") + QByteArray("\"name\":\"") + name + "\",\"path\":\"/big/" + name
                + "\",\"size\":" + QByteArray::number(1000 + i) + ",\"modified\":1700000000000}";
    }
    return line + "]}\n";
}

} // namespace

int main(int argc, char **argv)
{
    // This must be set before QApplication is constructed, so the tool can be shown without a
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QList<int> counts;
    // Arguments go through toInt, so one that is not a number becomes a count of 0.
    for (int i = 1; i < argc; ++i)
        counts << QByteArray(argv[i]).toInt();
    if (counts.isEmpty())
        counts << 100000;

    // The newConnection lambda captures reply by reference. It is reassigned for each count before
    // that count's tool connects, so every connection gets the current listing.
    QByteArray reply;
    QTcpServer desktop;
    if (!desktop.listen(QHostAddress::LocalHost, 0))
        return 1;
    QObject::connect(&desktop, &QTcpServer::newConnection, [&] {
        QTcpSocket *s = desktop.nextPendingConnection();
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, &reply] {
            // Only a read that holds at least two newline-terminated lines triggers the reply. The
            // whole listing is written and the connection closed, so each request gets one
            // listing.
            if (s->readAll().count('\n') < 2)
                return;
            s->write(reply);
            s->disconnectFromHost();
        });
    });

    std::printf("%-9s %-10s %-9s %-12s %-12s %-10s %s\n", "entries", "bytes", "listed", "longest stall",
                "rows kept", "RSS after", "peak RSS");
    for (int count : counts) {
        reply = listing(count);
        // The baseline is read before the connection and tool exist, so the printed delta covers
        // them and the parsed listing.
        const long baseKb = statusKb("VmRSS:");
        ConnectionService connection;
        FileTransferClient::Options options;
        options.host = QStringLiteral("127.0.0.1");
        options.filePort = desktop.serverPort();
        QElapsedTimer clock;
        qint64 last = 0;
        qint64 longest = 0;
        QTimer ticker;
        // A zero-interval timer fires whenever the loop is free, so the largest gap between ticks
        // is the longest stall. For example, ticks at 3 ms and then 250 ms record 247 ms.
        ticker.setInterval(0);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - last);
            last = now;
        });
        clock.start();
        ticker.start();
        FilesTool tool(connection, [] {}, options);
        tool.resize(412, 640);
        tool.show();
        // Showing the tool starts the listing. WaitForMoreEvents blocks between events instead of
        // spinning until isLoading turns false.
        while (tool.isLoading())
            app.processEvents(QEventLoop::WaitForMoreEvents);
        const qint64 listed = clock.elapsed();
        ticker.stop();
        app.processEvents(); // the first paint of the rows
        // VmHWM is the peak for the whole process. With several counts in one run, each later row
        // reports the highest peak reached so far, not just its own.
        std::printf("%-9d %-10lld %-9s %-12s %-12d %-10s %ld kB (%+ld kB)\n", count, qint64(reply.size()),
                    qPrintable(QString::number(listed) + " ms"), qPrintable(QString::number(longest) + " ms"),
                    tool.rows()->rowCount(),
                    qPrintable(QString::number(statusKb("VmRSS:") - baseKb) + " kB"), statusKb("VmHWM:"),
                    statusKb("VmHWM:") - baseKb);
        std::fflush(stdout);
    }
    return 0;
}
