// The phone side of the tools benchmark, against a running desktop program
// on 127.0.0.1 (its real ports). It says hello like the phone does, then:
//
//   tw_tools_bench files FOLDER NAME UPLOAD_FOLDER DOWNLOAD_FOLDER
//     drives the files tool: lists FOLDER, taps the row of NAME (download
//     into DOWNLOAD_FOLDER), then lists UPLOAD_FOLDER and taps "Send files"
//     with the picker handing in DOWNLOAD_FOLDER/NAME.
//   tw_tools_bench stream COMMAND
//     streams COMMAND's output through the file client and drops the text.
//
// Prints one line per transfer:
//   <what> bytes=<n> seconds=<s> cpu=<s> rss_start=<KiB> rss_peak=<KiB> rss_end=<KiB> [reads=<n>]
// The resident set is sampled every 10 ms while the transfer runs.
// TW_TOOLS_BENCH_SHOT=file.png saves a picture of the tool mid-download.
#include "phone/connection_service.h"
#include "phone/files/file_transfer_client.h"
#include "platform/preferences_store.h"
#include "ui/phone/tools/files_tool.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QListView>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <cstdio>
#include <functional>
#include <sys/resource.h>
#include <unistd.h>

using namespace tw;

namespace {

qint64 rssKib()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long size = 0, resident = 0;
    const int n = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return n == 2 ? qint64(resident) * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
           + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] void fail(const QString &why)
{
    std::fprintf(stderr, "tw_tools_bench: %s\n", qPrintable(why));
    std::exit(1);
}

// Runs the event loop until done() holds or timeoutMs pass.
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    // Wakes the blocking wait now and then, for the time-out.
    QTimer tick;
    tick.start(100);
    while (!done()) {
        if (clock.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// One measured transfer: wall and CPU time and the resident set, sampled by a
// timer on the same event loop the transfer runs on.
class Measure {
public:
    Measure()
    {
        m_sampler.setInterval(10);
        QObject::connect(&m_sampler, &QTimer::timeout, [this] { m_peak = std::max(m_peak, rssKib()); });
    }
    void start()
    {
        m_start = m_peak = rssKib();
        m_cpu = cpuSeconds();
        m_sampler.start();
        m_clock.start();
    }
    void stop()
    {
        m_seconds = m_clock.nsecsElapsed() / 1e9;
        m_cpu = cpuSeconds() - m_cpu;
        m_sampler.stop();
        m_end = rssKib();
        m_peak = std::max(m_peak, m_end);
    }
    void print(const char *what, qint64 bytes, const QString &extra = {}) const
    {
        std::printf("%s bytes=%lld seconds=%.3f cpu=%.3f rss_start=%lld rss_peak=%lld rss_end=%lld%s\n", what,
                    static_cast<long long>(bytes), m_seconds, m_cpu, static_cast<long long>(m_start),
                    static_cast<long long>(m_peak), static_cast<long long>(m_end), qPrintable(extra));
        std::fflush(stdout);
    }

private:
    QTimer m_sampler;
    QElapsedTimer m_clock;
    double m_seconds = 0;
    double m_cpu = 0;
    qint64 m_start = 0;
    qint64 m_peak = 0;
    qint64 m_end = 0;
};

// The phone's picker, answering with the file the bench chose.
struct ChosenFile : FilePicker {
    PickedFile file;
    std::optional<QList<PickedFile>> pickFiles(QWidget *) override { return QList<PickedFile>{file}; }
};

void openFolder(FilesTool &tool, const QString &folder)
{
    tool._goTo(folder);
    if (!runUntil([&] { return !tool.isLoading(); }, 20000) || !tool.listing()
        || tool.listing()->path != folder)
        fail(QStringLiteral("could not list %1: %2").arg(folder, tool.toasts.join(u'|')));
}

// A tap on the entry's row, as a finger gives it.
void tapRow(FilesTool &tool, const QString &name)
{
    const QRect r = tool.rowRect(name);
    if (r.isEmpty())
        fail(QStringLiteral("no row for ") + name);
    QWidget *viewport = tool.listView()->viewport();
    for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, QPointF(r.center()), viewport->mapToGlobal(QPointF(r.center())), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &event);
    }
}

QPushButton *button(FilesTool &tool, const QString &name)
{
    auto *b = tool.findChild<QPushButton *>(name);
    if (!b || !b->isEnabled())
        fail(QStringLiteral("no enabled button %1").arg(name));
    return b;
}

int runFiles(const QStringList &args)
{
    const QString folder = args[2], name = args[3], uploadFolder = args[4], downloadFolder = args[5];
    ConnectionService connection;
    if (!QCoro::waitFor(connection.connect(QStringLiteral("127.0.0.1"))))
        fail(QStringLiteral("no handshake with the desktop: ") + connection.errorMessage());

    ChosenFile picker;
    picker.file = {downloadFolder + QLatin1Char('/') + name, name};
    FilesTool tool(connection, [] {}, std::nullopt, &picker);
    tool.setDownloadFolder(downloadFolder);
    tool.resize(412, 640);
    tool.show();
    if (!runUntil([&] { return !tool.isLoading(); }, 20000))
        fail(QStringLiteral("the first listing did not arrive"));

    openFolder(tool, folder);
    qint64 size = -1;
    for (const RemoteFile &f : tool.listing()->files)
        if (f.name == name)
            size = f.size;
    if (size < 0)
        fail(QStringLiteral("%1 is not in %2").arg(name, folder));

    const int limitMs = 600000;
    Measure download;
    // TW_TOOLS_BENCH_SHOT=file.png: a picture of the tool during the download
    // (it costs one paint inside the measured time).
    const QString shot = qEnvironmentVariable("TW_TOOLS_BENCH_SHOT");
    if (!shot.isEmpty())
        QTimer::singleShot(300, &tool, [&tool, shot] { tool.grab().save(shot); });
    download.start();
    tapRow(tool, name);
    if (!runUntil([&] { return !tool.isBusy(); }, limitMs))
        fail(QStringLiteral("download did not finish"));
    download.stop();
    if (tool.toasts.isEmpty() || !tool.toasts.last().startsWith(QStringLiteral("Saved")))
        fail(QStringLiteral("download: ") + tool.toasts.value(tool.toasts.size() - 1));
    download.print("download", QFileInfo(picker.file.path).size());

    openFolder(tool, uploadFolder);
    Measure upload;
    upload.start();
    button(tool, QStringLiteral("sendButton"))->click();
    if (!runUntil([&] { return !tool.isBusy(); }, limitMs))
        fail(QStringLiteral("upload did not finish"));
    upload.stop();
    if (tool.toasts.isEmpty() || !tool.toasts.last().startsWith(QStringLiteral("Sent 1 file")))
        fail(QStringLiteral("upload: ") + tool.toasts.value(tool.toasts.size() - 1));
    upload.print("upload", size);
    // The refresh after the batch, then goodbye.
    runUntil([&] { return !tool.isLoading(); }, 20000);
    QCoro::waitFor(connection.disconnect());
    return 0;
}

int runStream(const QStringList &args)
{
    ConnectionService connection;
    if (!QCoro::waitFor(connection.connect(QStringLiteral("127.0.0.1"))))
        fail(QStringLiteral("no handshake with the desktop: ") + connection.errorMessage());
    FileTransferClient client(connection.serverIp());
    qint64 units = 0;
    qint64 calls = 0;
    std::optional<int> exitCode;
    QString error;
    Measure measure;
    measure.start();
    auto handle = client.streamCommand(
        args[2],
        [&](const QString &text) {
            units += text.size();
            ++calls;
        },
        [&](int code) { exitCode = code; },
        [&](const FileTransferException &e) {
            error = e.message();
            exitCode = -1;
        });
    if (!runUntil([&] { return exitCode.has_value(); }, 600000))
        fail(QStringLiteral("the command did not end"));
    measure.stop();
    if (*exitCode != 0)
        fail(QStringLiteral("the command ended with %1 %2").arg(*exitCode).arg(error));
    measure.print("stream", units, QStringLiteral(" outputs=%1").arg(calls));
    QCoro::waitFor(connection.disconnect());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // The phone's settings stay in memory: nothing of the user's is read.
    MemoryPreferencesStore preferences;
    preferences.setValue(QStringLiteral("sound_enabled"), false);
    PreferencesStore::setInstance(&preferences);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("files") && args.size() == 6)
        return runFiles(args);
    if (args.value(1) == QLatin1String("stream") && args.size() == 3)
        return runStream(args);
    std::fprintf(stderr, "usage: see the top of tools_bench.cpp\n");
    return 2;
}
