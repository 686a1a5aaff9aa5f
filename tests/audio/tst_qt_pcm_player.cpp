#include "../ui/private_pulse.h"
#include "platform/audio_qt_pcm_player.h"

#include <QAudioDevice>
#include <QMediaDevices>
#include <QtTest>
#include <memory>

using namespace tw;

// The program's player on a private PulseAudio: its queue (the backlog and
// the sink's buffer) stays within the latency target however much it is fed.
class TestQtPcmPlayer : public QObject {
    Q_OBJECT

    std::unique_ptr<test::PrivatePulse> m_pulse;

private slots:
    void initTestCase()
    {
        m_pulse = std::make_unique<test::PrivatePulse>(QStringList{"twplayer"});
        QVERIFY2(m_pulse->isRunning(), qPrintable(m_pulse->error()));
        // Before the first audio call: the player talks to this server only.
        qputenv("PULSE_SERVER", m_pulse->server().toUtf8());
        QTRY_VERIFY_WITH_TIMEOUT(!QMediaDevices::defaultAudioOutput().isNull(), 10000);
    }
    void cleanupTestCase() { m_pulse.reset(); }

    void queueBoundedByTheTarget_data()
    {
        QTest::addColumn<int>("targetMs");
        QTest::newRow("low latency") << 40;
        QTest::newRow("quality") << 80;
    }
    void queueBoundedByTheTarget()
    {
        QFETCH(int, targetMs);
        QtPcmPlayer player;
        QCOMPARE(player.setup(16000, 1), QString());
        QCOMPARE(player.setTargetLatencyMs(targetMs), QString());
        QCOMPARE(player.start(), QString());
        // An idle sink may report one period (10 ms) as in flight.
        const qint64 idleFrames = 16 * 20;
        QVERIFY2(player.queuedFrames() <= idleFrames, qPrintable(QString::number(player.queuedFrames())));
        // Half a second at once, in 20 ms blocks.
        for (int i = 0; i < 25; ++i)
            QCOMPARE(player.feed(QList<qint16>(320, qint16(1000 + i))), QString());
        const qint64 targetFrames = 16 * targetMs;
        const qint64 sinkFrames = player.sinkBufferBytes() / 2;
        QVERIFY(player.queuedFrames() > 0);
        QVERIFY2(player.queuedFrames() <= targetFrames + sinkFrames,
                 qPrintable(QString("%1 queued, target %2, sink %3").arg(player.queuedFrames()).arg(targetFrames).arg(sinkFrames)));
        // It plays out by itself.
        QTRY_VERIFY_WITH_TIMEOUT(player.queuedFrames() <= idleFrames, 10000);
    }

    // A new target reopens a running sink with the new buffer size.
    void newTargetWhileRunning()
    {
        QtPcmPlayer player;
        QCOMPARE(player.setup(16000, 1), QString());
        QCOMPARE(player.setTargetLatencyMs(200), QString());
        QCOMPARE(player.start(), QString());
        const qint64 large = player.sinkBufferBytes();
        QCOMPARE(player.setTargetLatencyMs(40), QString());
        const qint64 small = player.sinkBufferBytes();
        QVERIFY2(small > 0 && small < large, qPrintable(QString("%1 then %2").arg(large).arg(small)));
        QCOMPARE(player.feed(QList<qint16>(320, 0)), QString());
        QCOMPARE(player.setTargetLatencyMs(0), QString("invalid latency target 0 ms"));
    }
};

QTEST_GUILESS_MAIN(TestQtPcmPlayer)
#include "tst_qt_pcm_player.moc"
