// The phone role's frame: the root with its first screen, the splash and its
// hand-over to the connection screen, and the modal bottom sheet.
#include "fake_clock.h"
#include "test_helpers.h"
#include "ui/app_start.h"
#include "ui/phone/splash_screen.h"
#include "ui/tarnwick_app.h"
#include "ui/widgets/bottom_sheet.h"
#include "ui/widgets/navigator.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>
#include <QtTest>

using namespace tw;
using namespace tw::test;

// Each test builds its own widgets and its own FakeClock, so no state carries over from one test
// to the next, apart from the static first-screen factory that the first test sets and clears.
class TestPhoneShell : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { tw::initResources(); }

    void phoneRootStartsAtTheSplashInTheDarkTheme()
    {
        // The factory is static on TarnwickApp, so it is set before the app is built and cleared
        // again at the end of this test; otherwise a later TarnwickApp would start from this
        // splash.
        TarnwickApp::setPhoneFirstScreen([] { return new SplashAdScreen([] { return new QWidget; }); });
        TarnwickApp phone(true);
        QVERIFY(qobject_cast<SplashAdScreen *>(phone.navigator()->current()));
        QVERIFY(phone.theme().dark);
        // The same dark page colour, 15 15 26, is checked again on the settled splash's corner
        // pixel below.
        QCOMPARE(phone.theme().pageBackground, QColor(0x0F, 0x0F, 0x1A));
        QCOMPARE(phone.windowTitle(), QStringLiteral("Tarnwick"));
        TarnwickApp::setPhoneFirstScreen({});
    }

    void splashGivesWayAfterOneAndAHalfSeconds()
    {
        FakeClock clock;
        int made = 0;
        QWidget *next = nullptr;
        Navigator nav;
        nav.resize(412, 915);
        auto *splash = new SplashAdScreen(
            [&] {
                ++made;
                next = new QWidget;
                return next;
            },
            &clock);
        nav.push(splash);
        nav.show();
        QVERIFY(QTest::qWaitForWindowExposed(&nav));
        // With the fake clock, time moves only on advance(): one millisecond short of showMs the
        // splash is still current, and the next millisecond runs the factory.
        clock.advance(SplashAdScreen::showMs - 1);
        QCOMPARE(nav.current(), splash);
        clock.advance(1);
        QCOMPARE(made, 1);
        QCOMPARE(nav.current(), next);
        // Replaced, not pushed: back does not return to the splash.
        QCOMPARE(nav.depth(), 1);
        QVERIFY(!nav.back());
        // Advancing far past the hand-over leaves the count at 1, so the splash's timer fires once
        // and does not repeat.
        clock.advance(5000);
        QCOMPARE(made, 1);
    }

    void splashRemovedEarlyNavigatesNowhere()
    {
        FakeClock clock;
        int made = 0;
        Navigator nav;
        auto *splash = new SplashAdScreen(
            [&] {
                ++made;
                return new QWidget;
            },
            &clock);
        nav.push(splash);
        auto *other = new QWidget;
        nav.replace(other, 0);
        // Flushes pending deleteLater calls, so anything that replace() scheduled for deletion is
        // really gone before the clock moves past the splash's time.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        clock.advance(SplashAdScreen::showMs * 2);
        QCOMPARE(made, 0);
        QCOMPARE(nav.current(), other);
    }

    void logoAnimationOvershootsThenSettles()
    {
        FakeClock clock;
        // The factory can be empty because the clock never advances here; progress is set
        // directly.
        SplashAdScreen splash({}, &clock);
        splash.setProgress(0);
        QCOMPARE(splash.logoScale(), 0.0);
        QCOMPARE(splash.logoOpacity(), 0.0);
        qreal peak = 0;
        // Sweeping progress from 0.01 to 1.00 in 100 steps records the largest scale reached,
        // which must pass 1.05 before the final value of 1.0.
        for (int i = 1; i <= 100; ++i) {
            splash.setProgress(i / 100.0);
            peak = qMax(peak, splash.logoScale());
        }
        QVERIFY2(peak > 1.05, qPrintable(QString::number(peak)));
        QCOMPARE(splash.logoScale(), 1.0);
        QCOMPARE(splash.logoOpacity(), 1.0);

        // Settled: the logo tile's gradient is drawn at the centre, title below.
        splash.resize(412, 915);
        const QImage settled = splash.grab().toImage();
        settled.save(shotsFolder() + QStringLiteral("/phone_splash_settled.png"));
        // x 206 is half of the 412-pixel width; y is 60 pixels above the vertical middle (457), so
        // 397, inside the logo tile rather than the title below it.
        const QColor centre = settled.pixelColor(206, 915 / 2 - 60);
        QVERIFY2(centre.blue() > 200 && centre.red() > 90, qPrintable(centre.name()));
        QCOMPARE(settled.pixelColor(5, 5), QColor(15, 15, 26));
    }

    void bottomSheetIsModalAndDismissedByTheScrim()
    {
        QWidget host;
        host.resize(412, 915);
        // The button fills the whole host, so a click that leaked through the sheet or its scrim
        // would show up in belowClicks.
        auto *below = new QPushButton(QStringLiteral("below"), &host);
        below->setGeometry(0, 0, 412, 915);
        QSignalSpy belowClicks(below, &QPushButton::clicked);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));

        auto *sheet = new BottomSheet(&host);
        auto *inside = new QPushButton(QStringLiteral("inside"));
        inside->setMinimumHeight(200);
        QSignalSpy insideClicks(inside, &QPushButton::clicked);
        sheet->setContent(inside);
        QSignalSpy dismissed(sheet, &BottomSheet::dismissed);
        QPointer<BottomSheet> alive(sheet);
        sheet->open();
        // Polled because the panel slides in; once settled its bottom edge is the host's last row,
        // 914 for a 915-pixel host.
        QTRY_COMPARE(sheet->panel()->geometry().bottom(), host.height() - 1);

        QTest::mouseClick(inside, Qt::LeftButton);
        QCOMPARE(insideClicks.count(), 1);
        QVERIFY(sheet->isOpen());
        // A click on the dim area closes the sheet and reaches nothing below.
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(200, 100));
        QTRY_COMPARE(dismissed.count(), 1);
        // The QPointer goes null once the sheet has destroyed itself after dismissal.
        QTRY_VERIFY(alive.isNull());
        QCOMPARE(belowClicks.count(), 0);
        // The same point now reaches the button, so the zero count above came from the sheet
        // blocking the click, not from a miss.
        QTest::mouseClick(below, Qt::LeftButton, {}, QPoint(200, 100));
        QCOMPARE(belowClicks.count(), 1);
    }
};

// QTEST_MAIN, unlike the GUI-less main, creates a QApplication, which these widget tests need.
QTEST_MAIN(TestPhoneShell)
#include "tst_phone_shell.moc"
