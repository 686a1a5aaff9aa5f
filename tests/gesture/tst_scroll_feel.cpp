// Two-finger swipes on the gesture engine, through the desktop's controller,
// to the wheel clicks a desktop sees: content should move about as far as the
// fingers did (a wheel click is some 50 px of content), at every speed
// setting, with long flings only when the fingers were still moving.
#include "scroll_rig.h"

#include <QtTest>

using namespace tw;
using tw::test::ScrollRig;

class TestScrollFeel : public QObject {
    Q_OBJECT
private slots:
    void swipes_data();
    void swipes();
    void flingGoesFurtherThanTheSameSwipeRested_data();
    void flingGoesFurtherThanTheSameSwipeRested();
    void invertedSwipeScrollsTheOtherWay();
};

void TestScrollFeel::swipes_data()
{
    QTest::addColumn<double>("distance");  // px each finger travels
    QTest::addColumn<int>("durationMs");
    QTest::addColumn<int>("restMs");       // still before lifting
    QTest::addColumn<double>("speed");     // scroll speed setting
    QTest::addColumn<int>("minClicks");
    QTest::addColumn<int>("maxClicks");

    // Both fingers' travel counts: at the default speed 100 px make 272
    // units, 4 clicks. Before, every unit was a wheel click.
    QTest::newRow("slow 30 px, rested") << 30.0 << 1000 << 200 << 1.7 << 1 << 2;
    QTest::newRow("slow 30 px, lifted moving") << 30.0 << 1000 << 0 << 1.7 << 1 << 2;
    QTest::newRow("quick 20 px swipe") << 20.0 << 100 << 0 << 1.7 << 0 << 2;
    QTest::newRow("100 px, rested") << 100.0 << 500 << 200 << 1.7 << 3 << 4;
    QTest::newRow("100 px at speed 0.3, rested") << 100.0 << 500 << 200 << 0.3 << 0 << 1;
    QTest::newRow("100 px at speed 3.0, rested") << 100.0 << 500 << 200 << 3.0 << 6 << 8;
    QTest::newRow("rest of 100 ms ends the fling") << 100.0 << 160 << 100 << 1.7 << 3 << 4;
    QTest::newRow("300 px fast fling") << 300.0 << 160 << 0 << 1.7 << 15 << 40;
    QTest::newRow("300 px fast fling at speed 0.3") << 300.0 << 160 << 0 << 0.3 << 3 << 8;
}

void TestScrollFeel::swipes()
{
    QFETCH(double, distance);
    QFETCH(int, durationMs);
    QFETCH(int, restMs);
    QFETCH(double, speed);
    QFETCH(int, minClicks);
    QFETCH(int, maxClicks);

    ScrollRig rig(speed);
    rig.swipe(distance, durationMs, restMs);
    // Fingers moving up scroll the content down, never back.
    const int clicks = rig.clicksDown();
    QCOMPARE(rig.clicksUp(), 0);
    QVERIFY2(clicks >= minClicks && clicks <= maxClicks,
             qPrintable(QStringLiteral("%1 clicks: %2").arg(clicks).arg(rig.recorder->actions.join(u'|'))));
    QVERIFY(!rig.controller->momentumActive());
}

void TestScrollFeel::flingGoesFurtherThanTheSameSwipeRested_data()
{
    QTest::addColumn<double>("speed");
    QTest::newRow("default") << 1.7;
    QTest::newRow("slowest") << 0.3;
    QTest::newRow("fastest") << 3.0;
}

void TestScrollFeel::flingGoesFurtherThanTheSameSwipeRested()
{
    QFETCH(double, speed);
    ScrollRig flung(speed), rested(speed);
    flung.swipe(300, 160, 0);
    rested.swipe(300, 160, 150);
    QVERIFY2(flung.clicksDown() >= rested.clicksDown() * 3 / 2 && flung.clicksDown() > rested.clicksDown(),
             qPrintable(QStringLiteral("%1 flung, %2 rested").arg(flung.clicksDown()).arg(rested.clicksDown())));
}

void TestScrollFeel::invertedSwipeScrollsTheOtherWay()
{
    ScrollRig rig(1.7);
    rig.settings.invertScroll = true;
    rig.swipe(100, 500, 200);
    QCOMPARE(rig.clicksDown(), 0);
    QVERIFY2(rig.clicksUp() >= 3 && rig.clicksUp() <= 4, qPrintable(QString::number(rig.clicksUp())));
}

QTEST_GUILESS_MAIN(TestScrollFeel)
#include "tst_scroll_feel.moc"
