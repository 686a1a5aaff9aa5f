// The setup sheet and the checks behind it: real files in a temporary
// folder, a gate where a check must be held open.
#include "fake_clock.h"
#include "ui/desktop/audio_setup_sheet.h"
#include "platform/capture/pulse_source.h"
#include "ui/widgets/snack_bar.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>
#include <qcoro/qcorosignal.h>

using namespace tw;
using namespace tw::test;

// The check coroutines await the opened signal, so each open() releases one pending check.
// footerOnlyAfterTheFirstCheck opens it twice: once for the first check and once for the recheck.
class Gate : public QObject {
    Q_OBJECT
public:
    void open() { emit opened(); }
signals:
    void opened();
};

namespace {

// A Mac laid out under a temporary root.
struct FakeMac {
    // Everything the helper looks at is created under this folder and is removed with it when the
    // FakeMac is destroyed.
    QTemporaryDir root;
    // No separator is added, so p must begin with a slash. For example, with a root of /tmp/abc,
    // path("/usr/local") gives /tmp/abc/usr/local.
    QString path(const QString &p) const { return root.path() + p; }
    void make(const QString &p, bool folder = true) const
    {
        if (folder) {
            QDir().mkpath(path(p));
        } else {
            // The parent folders are made first because opening a file for writing does not create
            // missing folders. The open creates an empty file, which closes when f is destroyed.
            QDir().mkpath(QFileInfo(path(p)).path());
            QFile f(path(p));
            f.open(QIODevice::WriteOnly);
        }
    }
    // Every search location is moved under the temporary root, so a check sees only what the test
    // made and nothing from the real machine.
    MacSetupHelper helper() const
    {
        MacSetupHelper h;
        // The default lists are cleared and rebuilt rather than appended to, so no real path stays
        // in the search.
        h.blackHolePaths.clear();
        for (const QString &p : MacSetupHelper::defaultBlackHolePaths())
            h.blackHolePaths << path(p);
        h.homebrewPaths.clear();
        for (const QString &p : MacSetupHelper::defaultHomebrewPaths())
            h.homebrewPaths << path(p);
        // Only this fixed location is searched for FFmpeg. completeWithoutHomebrewIsAllSet makes
        // its file here to have FFmpeg found.
        h.ffmpegSearch.fixedPaths = {path("/opt/homebrew/bin/ffmpeg")};
        h.ffmpegSearch.appSupportDir = path("/support");
        h.ffmpegSearch.loginShell = path("/no-shell"); // never there: the lookup ends at once
        return h;
    }
};

// findChild would return null before the sheet builds its footer label, so this is called only
// after loading has ended.
QString footer(AudioSetupSheet *s) { return s->findChild<QLabel *>("footerText")->text(); }

} // namespace

class TestAudioSetupSheet : public QObject {
    Q_OBJECT

    QWidget *m_host = nullptr;

private slots:
    // Each test gets a fresh, shown host of 700 by 900. Sheets are created as its children, so
    // deleting it in cleanup also deletes any sheet a test left behind. dragStaysBetweenTheLimits
    // measures the panel against the 900 height.
    void init()
    {
        m_host = new QWidget;
        m_host->resize(700, 900);
        m_host->show();
    }
    void cleanup() { delete m_host; }

    // made is a path to create under the root, and empty means nothing is created. A "link:"
    // prefix makes a symlink to a missing target; "goodlink:" makes a symlink to an existing
    // folder. installed is the expected blackHoleInstalled.
    void blackHolePaths_data()
    {
        QTest::addColumn<QString>("made");
        QTest::addColumn<bool>("installed");
        QTest::newRow("nothing") << QString() << false;
        QTest::newRow("Intel Caskroom") << "/usr/local/Caskroom/blackhole-2ch" << true;
        QTest::newRow("Apple silicon Caskroom") << "/opt/homebrew/Caskroom/blackhole-2ch" << true;
        QTest::newRow("16ch driver") << "/Library/Audio/Plug-Ins/HAL/BlackHole16ch.driver" << true;
        QTest::newRow("other cask") << "/usr/local/Caskroom/blackhole-16ch" << false;
        QTest::newRow("outside the Caskroom") << "/usr/local/blackhole-2ch" << false;
        QTest::newRow("dangling link") << "link:/usr/local/Caskroom/blackhole-2ch" << false;
        QTest::newRow("link to a folder") << "goodlink:/usr/local/Caskroom/blackhole-2ch" << true;
    }
    void blackHolePaths()
    {
        QFETCH(QString, made);
        QFETCH(bool, installed);
        FakeMac mac;
        // mid(5) strips "link:". The link points at /gone, which is never created, so it dangles.
        if (made.startsWith("link:")) {
            const QString p = mac.path(made.mid(5));
            QDir().mkpath(QFileInfo(p).path());
            QVERIFY(QFile::link(mac.path("/gone"), p));
        } else if (made.startsWith("goodlink:")) {
            // mid(9) strips "goodlink:". The target folder is made before the link, so the link
            // resolves to a real folder.
            const QString p = mac.path(made.mid(9));
            QDir().mkpath(QFileInfo(p).path());
            mac.make("/elsewhere/bh");
            QVERIFY(QFile::link(mac.path("/elsewhere/bh"), p));
        } else if (!made.isEmpty()) {
            mac.make(made);
        }
        // waitFor runs the check coroutine to its end. Since nothing else was made, Homebrew and
        // FFmpeg must read as absent in every row.
        const MacSetupStatus s = QCoro::waitFor(mac.helper().check());
        QCOMPARE(s.blackHoleInstalled, installed);
        QVERIFY(!s.homebrewInstalled);
        QVERIFY(!s.ffmpegPath);
    }

    // On an empty fake Mac, all three items are listed as missing, step 2 carries a hint pointing
    // to step 1, and onReady stays uncalled. Once brew appears and Re-check is pressed, step 1
    // turns done and the hint widget is gone.
    void missingHomebrewShowsTheHintAndComesFirst()
    {
        FakeMac mac;
        int ready = 0;
        auto *sheet = new AudioSetupSheet(m_host, AudioSetupSheet::macOptions(mac.helper(), [&] { ++ready; }));
        sheet->present();
        QTRY_VERIFY(!sheet->isLoading());
        QCOMPARE(footer(sheet), QString("Still needed: Homebrew, BlackHole, FFmpeg. Done with a step? Click Re-check."));
        auto *step2 = sheet->findChild<QWidget *>("step2");
        QVERIFY(step2);
        // Not hidden within the sheet; whether the sheet itself is on screen yet
        // depends on its opening animation, which a busy machine slows down.
        QTRY_VERIFY_WITH_TIMEOUT(step2->findChild<QLabel *>("hint")
                                     && step2->findChild<QLabel *>("hint")->isVisibleTo(sheet),
                                 10000);
        QVERIFY(step2->findChild<QLabel *>("hint")->text().startsWith("Requires Homebrew (step 1)."));
        QCOMPARE(ready, 0);

        // Homebrew arrives: the hint goes, the footer names what is left.
        mac.make("/usr/local/bin/brew", false);
        sheet->findChild<QPushButton *>("recheckButton")->click();
        QTRY_VERIFY(!sheet->isRechecking());
        QTRY_VERIFY(sheet->findChild<QWidget *>("step1")->property("done").toBool());
        // The hint is destroyed, not merely hidden: findChild returns null.
        QVERIFY(!sheet->findChild<QWidget *>("step2")->findChild<QLabel *>("hint"));
        QCOMPARE(footer(sheet), QString("Still needed: BlackHole, FFmpeg. Done with a step? Click Re-check."));
        sheet->close();
    }

    // With BlackHole and FFmpeg present but no Homebrew, the setup counts as complete: onReady
    // fires and the footer reads as all set.
    void completeWithoutHomebrewIsAllSet()
    {
        FakeMac mac;
        mac.make("/usr/local/Caskroom/blackhole-2ch");
        mac.make("/opt/homebrew/bin/ffmpeg", false);
        int ready = 0;
        auto *sheet = new AudioSetupSheet(m_host, AudioSetupSheet::macOptions(mac.helper(), [&] { ++ready; }));
        sheet->present();
        QTRY_COMPARE(ready, 1);
        QCOMPARE(footer(sheet), QString("All set! Your Mac is ready for audio streaming."));
        // Expected done flags for steps one to five: Homebrew absent, the two tools present, and
        // the last two steps never done.
        const QList<bool> done = {false, true, true, false, false};
        for (int i = 0; i < 5; ++i)
            QCOMPARE(sheet->findChild<QWidget *>(QString("step%1").arg(i + 1))->property("done").toBool(), done[i]);
        // Every complete refresh says so again; the sheet stays open.
        sheet->findChild<QPushButton *>("recheckButton")->click();
        // The count goes from 1 to 2, so onReady runs after every complete check, not only after
        // the first.
        QTRY_COMPARE(ready, 2);
        QVERIFY(sheet->isVisible());
        sheet->close();
    }

    void stepsFourAndFiveAreNeverDone()
    {
        MacSetupStatus all;
        all.blackHoleInstalled = all.homebrewInstalled = true;
        all.ffmpegPath = "/usr/local/bin/ffmpeg";
        // The default-constructed status has nothing installed, while all has everything.
        for (const MacSetupStatus &s : {MacSetupStatus{}, all}) {
            const SetupSheetContent c = macSheetContent(s);
            QCOMPARE(c.steps.size(), 5);
            QCOMPARE(c.steps[3].status, _StepStatus::todo);
            QCOMPARE(c.steps[4].status, _StepStatus::todo);
        }
        QCOMPARE(macSheetContent(all).steps[0].command,
                 QString("/bin/bash -c \"$(curl -fsSL "
                         "https://raw.githubusercontent.com/Homebrew/install/HEAD/install.sh)\""));
    }

    // While the first check is pending, only the loading row shows. When it ends, the footer and
    // Re-check button appear. During a recheck a spinner replaces the button until the gate opens
    // again.
    void footerOnlyAfterTheFirstCheck()
    {
        Gate gate;
        AudioSetupSheet::Options o;
        o.loadingText = "Checking your Mac…";
        // Every call of check suspends until the next gate.open(), then returns the empty-status
        // content.
        o.check = [&gate]() -> QCoro::Task<SetupSheetContent> {
            co_await qCoro(&gate, &Gate::opened);
            co_return macSheetContent(MacSetupStatus{});
        };
        auto *sheet = new AudioSetupSheet(m_host, o);
        sheet->present();
        // The loading state is checked synchronously, right after present, before the gate is
        // opened.
        QVERIFY(sheet->isLoading());
        QVERIFY(!sheet->findChild<QWidget *>("footer")->isVisible());
        QVERIFY(!sheet->findChild<QPushButton *>("recheckButton")->isVisible());
        QVERIFY(sheet->findChild<QWidget *>("loadingRow")->isVisible());
        gate.open();
        QTRY_VERIFY(sheet->findChild<QWidget *>("footer")->isVisible());
        QVERIFY(sheet->findChild<QPushButton *>("recheckButton")->isVisible());
        QVERIFY(!sheet->findChild<QWidget *>("loadingRow")->isVisible());

        // While rechecking: a spinner instead of the button.
        sheet->findChild<QPushButton *>("recheckButton")->click();
        // isRechecking turns true synchronously on the click, before the event loop runs.
        QVERIFY(sheet->isRechecking());
        QVERIFY(!sheet->findChild<QPushButton *>("recheckButton")->isVisible());
        QVERIFY(sheet->findChild<QWidget *>("recheckSpinner")->isVisible());
        gate.open();
        QTRY_VERIFY(!sheet->isRechecking());
        QVERIFY(sheet->findChild<QPushButton *>("recheckButton")->isVisible());
        sheet->close();
    }

    // Closing while the first check is pending emits closed once and hides the sheet at once. Once
    // the gate opens, the check still runs to its end, yet the sheet is then destroyed and onReady
    // never runs, even though the result is complete.
    void closingDuringACheckDropsTheLateResult()
    {
        Gate gate;
        int ready = 0;
        bool checkEnded = false;
        AudioSetupSheet::Options o;
        o.check = [&]() -> QCoro::Task<SetupSheetContent> {
            co_await qCoro(&gate, &Gate::opened);
            MacSetupStatus s;
            s.blackHoleInstalled = true;
            s.ffmpegPath = "/usr/bin/ffmpeg";
            checkEnded = true;
            co_return macSheetContent(s);
        };
        o.onReady = [&] { ++ready; };
        // A QPointer turns null when the sheet is deleted, which is how the test sees it go.
        QPointer<AudioSetupSheet> sheet = new AudioSetupSheet(m_host, o);
        QSignalSpy closed(sheet.data(), &AudioSetupSheet::closed);
        sheet->present();
        sheet->findChild<QToolButton *>("closeButton")->click();
        QCOMPARE(closed.size(), 1);
        QVERIFY(!sheet->isVisible());
        gate.open();
        QTRY_VERIFY(checkEnded);
        // QTRY is needed because the deletion happens on the event loop after the check has ended.
        QTRY_VERIFY(!sheet); // gone, and the result went nowhere
        QCOMPARE(ready, 0);
    }

    // The step 3 copy button puts its command on the clipboard and shows a snack bar that hides
    // after displayMs. A link passes its key to open: if open returns true, no snack bar shows; if
    // it returns false, a failure snack bar shows for failureSnackMs.
    void copyAndLinks()
    {
        FakeClock clock;
        QStringList opened;
        bool openWorks = true;
        AudioSetupSheet::Options o;
        o.clock = &clock;
        // The check finishes at once with an empty status, so step 3 offers the FFmpeg install
        // command.
        o.check = []() -> QCoro::Task<SetupSheetContent> { co_return macSheetContent(MacSetupStatus{}); };
        // Every key is recorded, and the return value follows openWorks, which the test flips to
        // false later.
        o.open = [&](const QString &a) {
            opened << a;
            return openWorks;
        };
        auto *sheet = new AudioSetupSheet(m_host, o);
        sheet->present();
        QTRY_VERIFY(!sheet->isLoading());
        auto *step3 = sheet->findChild<QWidget *>("step3");
        step3->findChild<QToolButton *>("copyButton")->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("brew install ffmpeg"));
        QCOMPARE(sheet->snackBar()->text(), QString("Copied: brew install ffmpeg"));
        // The fake clock is advanced by hand, so timeouts are exact and no real waiting happens.
        clock.advance(SnackBar::displayMs);
        QVERIFY(!sheet->snackBar()->isVisible());

        auto *step2 = sheet->findChild<QWidget *>("step2");
        step2->findChild<QToolButton *>("link:about-blackhole")->click();
        QCOMPARE(opened, QStringList({"about-blackhole"}));
        QVERIFY(!sheet->snackBar()->isVisible());
        openWorks = false;
        sheet->findChild<QWidget *>("step4")->findChild<QToolButton *>("link:audio-midi-setup")->click();
        QCOMPARE(sheet->snackBar()->text(), QString("Could not open it automatically — please open it manually."));
        // One millisecond short of failureSnackMs the snack bar is still up, and that last
        // millisecond hides it, so the limit is exact.
        clock.advance(AudioSetupSheet::failureSnackMs - 1);
        QVERIFY(sheet->snackBar()->isVisible());
        clock.advance(1);
        QVERIFY(!sheet->snackBar()->isVisible());
        sheet->close();
    }

    // The panel opens at 72 percent of the 900 host height, int(900 * 0.72) = 648. A drag upward
    // is clamped at 0.95, and setting 0.1 directly is raised to 0.40.
    void dragStaysBetweenTheLimits()
    {
        AudioSetupSheet::Options o;
        o.check = []() -> QCoro::Task<SetupSheetContent> { co_return macSheetContent(MacSetupStatus{}); };
        auto *sheet = new AudioSetupSheet(m_host, o);
        sheet->present();
        QCOMPARE(sheet->panel()->height(), int(900 * 0.72));
        QWidget *handle = sheet->findChild<QWidget *>("dragHandle");
        const QPoint at = handle->rect().center();
        QTest::mousePress(handle, Qt::LeftButton, {}, at);
        // The move is built by hand with the left button held, 800 pixels above the press point,
        // well past the upper limit.
        QMouseEvent move(QEvent::MouseMove, at - QPoint(0, 800), handle->mapToGlobal(at - QPoint(0, 800)),
                         Qt::NoButton, Qt::LeftButton, {});
        QApplication::sendEvent(handle, &move);
        QCOMPARE(sheet->heightFraction(), 0.95);
        sheet->setHeightFraction(0.1);
        QCOMPARE(sheet->heightFraction(), 0.40);
        sheet->close();
    }

    // Each row gives whether FFmpeg is found, whether the sound server runs, the listed monitor
    // sources and the expected footer for linuxSheetContent.
    void linuxForm_data()
    {
        QTest::addColumn<bool>("ffmpeg");
        QTest::addColumn<bool>("server");
        QTest::addColumn<QStringList>("monitors");
        QTest::addColumn<QString>("footerText");
        QTest::newRow("ready") << true << true << QStringList{"x.monitor"}
                               << "All set! Your desktop is ready for audio streaming.";
        QTest::newRow("no ffmpeg") << false << true << QStringList{"x.monitor"}
                                   << "Still needed: FFmpeg. Done with a step? Click Re-check.";
        QTest::newRow("no server") << true << false << QStringList{}
                                   << "Still needed: a sound server with a monitor source. Done with a step? Click "
                                      "Re-check.";
    }
    void linuxForm()
    {
        QFETCH(bool, ffmpeg);
        QFETCH(bool, server);
        QFETCH(QStringList, monitors);
        QFETCH(QString, footerText);
        LinuxSetupStatus s;
        if (ffmpeg)
            s.ffmpegPath = "/usr/bin/ffmpeg";
        s.soundServerRunning = server;
        s.monitorSources = monitors;
        const SetupSheetContent c = linuxSheetContent(s);
        QCOMPARE(c.footerText, footerText);
        QCOMPARE(c.steps[0].command, QString("sudo apt install ffmpeg"));
        // Step 2 is done exactly when monitor sources are listed. In these rows a stopped server
        // always comes with an empty list.
        QCOMPARE(c.steps[1].status == _StepStatus::done, !monitors.isEmpty());
        QCOMPARE(c.steps[1].doneLine,
                 QString("Your desktop's sound is captured from its monitor source — no driver needed"));
    }

    void pulseListings()
    {
        // In this listing, the two sources whose names end in .monitor are kept in order and the
        // input source is dropped.
        QCOMPARE(parseMonitorSources("0\talsa_output.pci.monitor\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tIDLE\n"
                                     "1\talsa_input.pci\tmodule-alsa-card.c\ts16le 2ch 44100Hz\tSUSPENDED\n"
                                     "2\tnull.monitor\tmodule-null-sink.c\ts16le 2ch 44100Hz\tIDLE\n"),
                 QStringList({"alsa_output.pci.monitor", "null.monitor"}));
        QCOMPARE(defaultSinkFromInfo("Server Name: pulseaudio\nDefault Sink: speakers\nDefault Source: mic\n"),
                 QString("speakers"));
        // Each device gives a display name, a monitor flag and its index string. The third value
        // is read back as d.index.
        const QList<AudioDevice> listed = {{"Mic", false, "mic"},
                                           {"Monitor of HDMI", true, "hdmi.monitor"},
                                           {"Headset", false, "headset"},
                                           {"Monitor of Speakers", true, "speakers.monitor"}};
        QStringList order;
        for (const AudioDevice &d : orderPulseDevices(listed, "speakers"))
            order << d.index;
        // With speakers as the default sink, its monitor comes first, then the other monitor, then
        // the non-monitors in listed order.
        QCOMPARE(order, QStringList({"speakers.monitor", "hdmi.monitor", "mic", "headset"}));
        order.clear();
        for (const AudioDevice &d : orderPulseDevices(listed, QString()))
            order << d.index;
        // With no default sink, the monitors keep their listed order, still ahead of the other
        // devices.
        QCOMPARE(order, QStringList({"hdmi.monitor", "speakers.monitor", "mic", "headset"}));
    }
};

QTEST_MAIN(TestAudioSetupSheet)
#include "tst_audio_setup_sheet.moc"
