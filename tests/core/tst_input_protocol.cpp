#include "protocol/input_protocol.h"

#include <QJsonDocument>
#include <QtTest>

using namespace tw;

class TestInputProtocol : public QObject {
    Q_OBJECT
private slots:
    void builders_data()
    {
        QTest::addColumn<QString>("actual");
        QTest::addColumn<QString>("expected");
        QTest::newRow("move rounds to 2") << TWProtocol::movePacket(1.005, -2.345) << R"({"t":"m","dx":1.00,"dy":-2.35})";
        QTest::newRow("move integers") << TWProtocol::movePacket(3, 0) << R"({"t":"m","dx":3.00,"dy":0.00})";
        QTest::newRow("move large no exponent") << TWProtocol::movePacket(1e7, -1e-9) << R"({"t":"m","dx":10000000.00,"dy":-0.00})";
        QTest::newRow("scroll") << TWProtocol::scrollPacket(-0.5, 12.3456) << R"({"t":"s","dx":-0.50,"dy":12.35})";
        QTest::newRow("scroll end 3") << TWProtocol::scrollEndPacket(0.12345, -7) << R"({"t":"se","dx":0.123,"dy":-7.000})";
        QTest::newRow("zoom") << TWProtocol::zoomPacket(0.0156) << R"({"t":"z","delta":0.016})";
        QTest::newRow("click") << TWProtocol::clickPacket("right") << R"({"t":"c","btn":"right"})";
        QTest::newRow("key no mods") << TWProtocol::keyPacket("a") << R"({"t":"k","key":"a","mod":[]})";
        QTest::newRow("key mods") << TWProtocol::keyPacket("enter", {"ctrl", "shift"}) << R"({"t":"k","key":"enter","mod":["ctrl","shift"]})";
        QTest::newRow("backslash") << TWProtocol::keyPacket("\\") << "{\"t\":\"k\",\"key\":\"\\\\\",\"mod\":[]}";
        QTest::newRow("quote") << TWProtocol::keyPacket("\"") << "{\"t\":\"k\",\"key\":\"\\\"\",\"mod\":[]}";
        QTest::newRow("non-ascii kept") << TWProtocol::keyPacket(QString::fromUtf8("é")) << QString::fromUtf8(R"({"t":"k","key":"é","mod":[]})");
        QTest::newRow("control char") << TWProtocol::keyPacket(QString(QChar(1))) << "{\"t\":\"k\",\"key\":\"\\u0001\",\"mod\":[]}";
        QTest::newRow("drag down") << TWProtocol::buttonDownPacket << R"({"t":"d","btn":"left"})";
        QTest::newRow("shift up") << TWProtocol::shiftUpPacket << R"({"t":"ku","key":"shift"})";
    }
    void builders()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    void builtPacketsDecode()
    {
        // What the phone builds, the desktop reads back.
        auto e = MouseEvent::decode(TWProtocol::keyPacket("\\", {"cmd"}).toUtf8());
        QVERIFY(e);
        QCOMPARE(e->key.value(), QStringLiteral("\\"));
        QCOMPARE(e->mod, QStringList{"cmd"});
        auto m = MouseEvent::decode(TWProtocol::movePacket(-1.25, 3).toUtf8());
        QVERIFY(m);
        QCOMPARE(m->dx, -1.25);
        QCOMPARE(m->dy, 3.0);
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("t");
        QTest::addColumn<double>("dx");
        QTest::addColumn<QString>("btn");  // "<none>" when absent
        QTest::addColumn<QStringList>("mod");
        const QString none = "<none>";
        QTest::newRow("click default btn") << QByteArray(R"({"t":"c"})") << true << "c" << 0.0 << none << QStringList{};
        QTest::newRow("int numbers") << QByteArray(R"({"t":"m","dx":3,"dy":-1})") << true << "m" << 3.0 << none << QStringList{};
        QTest::newRow("null dx is 0") << QByteArray(R"({"t":"m","dx":null})") << true << "m" << 0.0 << none << QStringList{};
        QTest::newRow("unknown kind decodes") << QByteArray(R"({"t":"xyz","dx":1})") << true << "xyz" << 1.0 << none << QStringList{};
        QTest::newRow("mods") << QByteArray(R"({"t":"k","key":"c","mod":["win","x"]})") << true << "k" << 0.0 << none << QStringList{"win", "x"};
        QTest::newRow("btn") << QByteArray(R"({"t":"d","btn":"right"})") << true << "d" << 0.0 << "right" << QStringList{};
        QTest::newRow("missing t") << QByteArray(R"({"dx":1})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("null t") << QByteArray(R"({"t":null})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("numeric t") << QByteArray(R"({"t":5})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("dx as string") << QByteArray(R"({"t":"m","dx":"1"})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("btn as number") << QByteArray(R"({"t":"c","btn":1})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("mod not list") << QByteArray(R"({"t":"k","mod":"ctrl"})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("mod with number") << QByteArray(R"({"t":"k","mod":["ctrl",1]})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("array") << QByteArray(R"([1,2])") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("bare string") << QByteArray(R"("m")") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("malformed") << QByteArray(R"({"t":"m",)") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("bad utf8") << QByteArray("{\"t\":\"\xff\"}") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("empty") << QByteArray() << false << "" << 0.0 << none << QStringList{};
        // Amounts no finger produces: one such datagram would pin the pointer
        // or scroll for minutes.
        QTest::newRow("largest amount") << QByteArray(R"({"t":"m","dx":100000,"dy":-100000})") << true << "m" << 100000.0 << none << QStringList{};
        QTest::newRow("huge dx") << QByteArray(R"({"t":"m","dx":1e308,"dy":1e308})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("just past the bound") << QByteArray(R"({"t":"m","dx":100000.5})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("huge negative dy") << QByteArray(R"({"t":"s","dy":-2e5})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("huge fling") << QByteArray(R"({"t":"se","dy":1e308})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("huge pinch") << QByteArray(R"({"t":"z","delta":-1e6})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("beyond double") << QByteArray(R"({"t":"m","dx":1e400})") << false << "" << 0.0 << none << QStringList{};
        QTest::newRow("unused member still checked") << QByteArray(R"({"t":"c","dx":1e9})") << false << "" << 0.0 << none << QStringList{};
    }
    void decode()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, ok);
        QString error;
        auto e = MouseEvent::decode(datagram, &error);
        QCOMPARE(bool(e), ok);
        if (!ok) {
            QVERIFY(!error.isEmpty());
            return;
        }
        QFETCH(QString, t);
        QFETCH(double, dx);
        QFETCH(QString, btn);
        QFETCH(QStringList, mod);
        QCOMPARE(e->t, t);
        QCOMPARE(e->dx, dx);
        QCOMPARE(e->btn.value_or("<none>"), btn);
        QCOMPARE(e->mod, mod);
    }
};

QTEST_GUILESS_MAIN(TestInputProtocol)
#include "tst_input_protocol.moc"
