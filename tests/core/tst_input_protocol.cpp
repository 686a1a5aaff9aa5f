/*
 * Checks the input wire protocol in both directions. TWProtocol's builders must produce exact JSON
 * text, and MouseEvent::decode must turn datagrams back into events or reject them with a
 * non-empty error. keys::typedKey must split a typed character into a base key plus a Shift flag.
 * The builder rows compare strings byte for byte, which pins down number formatting and escaping.
 * builtPacketsDecode feeds those same strings to the decoder, so any change on one side must be
 * matched on the other. describe renders events as text so that a failing comparison prints
 * readable values.
 */
#include "protocol/input_protocol.h"
#include "protocol/key_names.h"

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
        // Move and scroll print two decimals. 1.005 comes out as 1.00 but -2.345 as -2.35, so the
        // expected text follows the rounding of the stored double, not of the decimal literal.
        QTest::newRow("move rounds to 2") << TWProtocol::movePacket(1.005, -2.345) << R"({"t":"m","dx":1.00,"dy":-2.35})";
        QTest::newRow("move integers") << TWProtocol::movePacket(3, 0) << R"({"t":"m","dx":3.00,"dy":0.00})";
        // Fixed notation is required: 1e7 must print as 10000000.00, not in exponent form, and
        // -1e-9 keeps its sign as -0.00.
        QTest::newRow("move large no exponent") << TWProtocol::movePacket(1e7, -1e-9) << R"({"t":"m","dx":10000000.00,"dy":-0.00})";
        QTest::newRow("scroll") << TWProtocol::scrollPacket(-0.5, 12.3456) << R"({"t":"s","dx":-0.50,"dy":12.35})";
        // scrollEnd prints three decimals, unlike move and scroll, so 0.12345 becomes 0.123 and -7
        // becomes -7.000.
        QTest::newRow("scroll end 3") << TWProtocol::scrollEndPacket(0.12345, -7) << R"({"t":"se","dx":0.123,"dy":-7.000})";
        // Zoom also uses three decimals: 0.0156 rounds to 0.016.
        QTest::newRow("zoom") << TWProtocol::zoomPacket(0.0156) << R"({"t":"z","delta":0.016})";
        QTest::newRow("click") << TWProtocol::clickPacket("right") << R"({"t":"c","btn":"right"})";
        // The mod member is always present, as an empty array when no modifiers are given.
        QTest::newRow("key no mods") << TWProtocol::keyPacket("a") << R"({"t":"k","key":"a","mod":[]})";
        QTest::newRow("key mods") << TWProtocol::keyPacket("enter", {"ctrl", "shift"}) << R"({"t":"k","key":"enter","mod":["ctrl","shift"]})";
        // A backslash key must be escaped as two backslashes inside the JSON string.
        QTest::newRow("backslash") << TWProtocol::keyPacket("\\") << "{\"t\":\"k\",\"key\":\"\\\\\",\"mod\":[]}";
        QTest::newRow("quote") << TWProtocol::keyPacket("\"") << "{\"t\":\"k\",\"key\":\"\\\"\",\"mod\":[]}";
        QTest::newRow("non-ascii kept") << TWProtocol::keyPacket(QString::fromUtf8("é")) << QString::fromUtf8(R"({"t":"k","key":"é","mod":[]})");
        QTest::newRow("control char") << TWProtocol::keyPacket(QString(QChar(1))) << "{\"t\":\"k\",\"key\":\"\\u0001\",\"mod\":[]}";
        // buttonDownPacket and shiftUpPacket are fixed strings, not builder calls, so they are
        // compared as they stand.
        QTest::newRow("drag down") << TWProtocol::buttonDownPacket << R"({"t":"d","btn":"left"})";
        QTest::newRow("shift up") << TWProtocol::shiftUpPacket << R"({"t":"ku","key":"shift"})";
    }
    void builders()
    {
        QFETCH(QString, actual);
        QFETCH(QString, expected);
        QCOMPARE(actual, expected);
    }

    void builtPacketsDecode_data()
    {
        // What the phone builds, the desktop reads back as the same event.
        QTest::addColumn<QString>("packet");
        QTest::addColumn<MouseEvent>("expected");
        // Every amount here (-1.25, 0.5, -7.125, 0.25, -0.375) is exact in binary and fits the
        // builder's decimals, so it survives the text round trip unchanged; -7.125 needs the three
        // decimals that scrollEnd gives.
        QTest::newRow("move") << TWProtocol::movePacket(-1.25, 3) << MouseEvent::move(-1.25, 3);
        QTest::newRow("scroll") << TWProtocol::scrollPacket(0.5, -12) << MouseEvent::scroll(0.5, -12);
        QTest::newRow("scroll end") << TWProtocol::scrollEndPacket(-7.125, 0.25) << MouseEvent::scrollEnd(-7.125, 0.25);
        QTest::newRow("click") << TWProtocol::clickPacket("middle") << MouseEvent::click("middle");
        QTest::newRow("drag down") << TWProtocol::buttonDownPacket << MouseEvent::buttonDown("left");
        QTest::newRow("drag up") << TWProtocol::buttonUpPacket << MouseEvent::buttonUp("left");
        QTest::newRow("zoom") << TWProtocol::zoomPacket(-0.375) << MouseEvent::zoom(-0.375);
        QTest::newRow("key with mods") << TWProtocol::keyPacket("\\", {"cmd", "alt"}) << MouseEvent::keyPress("\\", {"cmd", "alt"});
        QTest::newRow("shift down") << TWProtocol::shiftDownPacket << MouseEvent::keyDown("shift");
        QTest::newRow("shift up") << TWProtocol::shiftUpPacket << MouseEvent::keyUp("shift");
    }
    void builtPacketsDecode()
    {
        QFETCH(QString, packet);
        QFETCH(MouseEvent, expected);
        QString error;
        // decode returns an empty result on failure and writes the reason into error, which
        // QVERIFY2 prints.
        auto e = MouseEvent::decode(packet.toUtf8(), &error);
        QVERIFY2(e, qPrintable(error));
        // describe is compared first so a mismatch shows readable values; the == check then
        // confirms full equality.
        QCOMPARE(describe(*e), describe(expected));
        QVERIFY(*e == expected);
    }

    void decode_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<MouseEvent>("expected");
        // The default event stands in as the expected value. For failing rows it is never fetched;
        // for the unknown-kind rows it means an unrecognised t still decodes successfully.
        const MouseEvent none;
        // An absent btn, like a null one in the next row, defaults to left.
        QTest::newRow("click default btn") << QByteArray(R"({"t":"c"})") << true << MouseEvent::click("left");
        QTest::newRow("drag default btn") << QByteArray(R"({"t":"d","btn":null})") << true << MouseEvent::buttonDown("left");
        QTest::newRow("int numbers") << QByteArray(R"({"t":"m","dx":3,"dy":-1})") << true << MouseEvent::move(3, -1);
        // A null dx and an absent dy both decode as 0.
        QTest::newRow("null dx is 0") << QByteArray(R"({"t":"m","dx":null})") << true << MouseEvent::move(0, 0);
        QTest::newRow("fling") << QByteArray(R"({"t":"se","dx":0.2,"dy":-10})") << true << MouseEvent::scrollEnd(0.2, -10);
        // Members that do not belong to the kind, such as dx on a zoom, are ignored when in range.
        QTest::newRow("pinch") << QByteArray(R"({"t":"z","delta":0.7,"dx":3})") << true << MouseEvent::zoom(0.7);
        QTest::newRow("unknown kind decodes") << QByteArray(R"({"t":"xyz","dx":1})") << true << none;
        // Kind matching is case-sensitive: M is not m, and it falls through to the default event
        // instead of failing.
        QTest::newRow("kind is case-sensitive") << QByteArray(R"({"t":"M","dx":1})") << true << none;
        QTest::newRow("empty kind") << QByteArray(R"({"t":""})") << true << none;
        QTest::newRow("mods") << QByteArray(R"({"t":"k","key":"c","mod":["win","x"]})") << true << MouseEvent::keyPress("c", {"win", "x"});
        // A key packet without a key member decodes to an empty key name rather than failing.
        QTest::newRow("key without name") << QByteArray(R"({"t":"k"})") << true << MouseEvent::keyPress("");
        QTest::newRow("key down ignores mods") << QByteArray(R"({"t":"kd","key":"shift","mod":["ctrl"]})") << true << MouseEvent::keyDown("shift");
        QTest::newRow("key up") << QByteArray(R"({"t":"ku","key":"A"})") << true << MouseEvent::keyUp("A");
        QTest::newRow("btn") << QByteArray(R"({"t":"d","btn":"right"})") << true << MouseEvent::buttonDown("right");
        // t must be present and must be a string; missing, null and numeric values all fail.
        QTest::newRow("missing t") << QByteArray(R"({"dx":1})") << false << none;
        QTest::newRow("null t") << QByteArray(R"({"t":null})") << false << none;
        QTest::newRow("numeric t") << QByteArray(R"({"t":5})") << false << none;
        // Wrong member types fail instead of being converted: a string dx, a numeric btn, a
        // non-list mod, or a list holding a number.
        QTest::newRow("dx as string") << QByteArray(R"({"t":"m","dx":"1"})") << false << none;
        QTest::newRow("btn as number") << QByteArray(R"({"t":"c","btn":1})") << false << none;
        QTest::newRow("mod not list") << QByteArray(R"({"t":"k","mod":"ctrl"})") << false << none;
        QTest::newRow("mod with number") << QByteArray(R"({"t":"k","mod":["ctrl",1]})") << false << none;
        // The top level must be a JSON object; arrays and bare strings are rejected.
        QTest::newRow("array") << QByteArray(R"([1,2])") << false << none;
        QTest::newRow("bare string") << QByteArray(R"("m")") << false << none;
        QTest::newRow("malformed") << QByteArray(R"({"t":"m",)") << false << none;
        QTest::newRow("bad utf8") << QByteArray("{\"t\":\"\xff\"}") << false << none;
        QTest::newRow("empty") << QByteArray() << false << none;
        // Amounts no finger produces: one such datagram would pin the pointer
        // or scroll for minutes.
        QTest::newRow("largest amount") << QByteArray(R"({"t":"m","dx":100000,"dy":-100000})") << true << MouseEvent::move(100000, -100000);
        QTest::newRow("huge dx") << QByteArray(R"({"t":"m","dx":1e308,"dy":1e308})") << false << none;
        QTest::newRow("just past the bound") << QByteArray(R"({"t":"m","dx":100000.5})") << false << none;
        QTest::newRow("huge negative dy") << QByteArray(R"({"t":"s","dy":-2e5})") << false << none;
        QTest::newRow("huge fling") << QByteArray(R"({"t":"se","dy":1e308})") << false << none;
        // The bound also covers the zoom delta, so -1e6 fails.
        QTest::newRow("huge pinch") << QByteArray(R"({"t":"z","delta":-1e6})") << false << none;
        QTest::newRow("beyond double") << QByteArray(R"({"t":"m","dx":1e400})") << false << none;
        // dx is range-checked even on a click, which otherwise ignores it.
        QTest::newRow("unused member still checked") << QByteArray(R"({"t":"c","dx":1e9})") << false << none;
    }
    void decode()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, ok);
        QString error;
        auto e = MouseEvent::decode(datagram, &error);
        // A successful decode must match ok exactly, and every failure must also set a non-empty
        // message.
        QCOMPARE(bool(e), ok);
        if (!ok) {
            QVERIFY(!error.isEmpty());
            return;
        }
        // expected is only fetched on success, since failing rows carry only the placeholder.
        QFETCH(MouseEvent, expected);
        QCOMPARE(describe(*e), describe(expected));
        QVERIFY(*e == expected);
    }

    void wireNames()
    {
        // Each kind has its own text, and that text decodes to the kind.
        using Kind = MouseEvent::Kind;
        QSet<QString> seen;
        // The loop assumes move is the first kind and other the last, with the kinds between them
        // numbered contiguously.
        for (int k = int(Kind::move); k < int(Kind::other); ++k) {
            const Kind kind = Kind(k);
            const QString name = MouseEvent::wireName(kind);
            QVERIFY2(!name.isEmpty() && !seen.contains(name), qPrintable(name));
            seen.insert(name);
            // decode is called without an error pointer, so that argument may be left out.
            auto e = MouseEvent::decode(QStringLiteral(R"({"t":"%1"})").arg(name).toUtf8());
            QVERIFY(e);
            QCOMPARE(int(e->kind()), k);
        }
        // Ten kinds lie between move and other, each with its own distinct name.
        QCOMPARE(seen.size(), 10);
        // other has no wire name, which is why the loop stops before it.
        QCOMPARE(MouseEvent::wireName(Kind::other), QString());
    }

    void typedKey_data()
    {
        QTest::addColumn<QString>("character");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("shift");
        // US-layout shifted symbols paired with the unshifted key that types them together with
        // Shift.
        const QList<std::pair<QString, QString>> shifted = {
            {"!", "1"}, {"@", "2"}, {"#", "3"}, {"$", "4"}, {"%", "5"}, {"^", "6"}, {"&", "7"},
            {"*", "8"}, {"(", "9"}, {")", "0"}, {"_", "-"}, {"+", "="}, {"{", "["}, {"}", "]"},
            {"|", "\\"}, {":", ";"}, {"\"", "'"}, {"<", ","}, {">", "."}, {"?", "/"}, {"~", "`"},
        };
        for (const auto &[typed, base] : shifted)
            QTest::addRow("shifted %s", qPrintable(typed)) << typed << base << true;
        // Only ASCII capitals become their lowercase letter with Shift.
        QTest::newRow("capital A") << "A" << "a" << true;
        QTest::newRow("capital Z") << "Z" << "z" << true;
        QTest::newRow("small h") << "h" << "h" << false;
        QTest::newRow("digit") << "7" << "7" << false;
        // Unshifted symbols, digits and small letters pass through unchanged with no Shift.
        QTest::newRow("base keys go as they are") << "/" << "/" << false;
        QTest::newRow("backslash") << "\\" << "\\" << false;
        // Space and line break are mapped to key names, while tab passes through as the character
        // itself.
        QTest::newRow("space") << " " << "space" << false;
        QTest::newRow("line break") << "\n" << "enter" << false;
        QTest::newRow("tab as itself") << "\t" << "\t" << false;
        // Accented, fullwidth and emoji characters get no Shift and keep their own text, even when
        // they are capitals.
        QTest::newRow("accented capital") << QString::fromUtf8("É") << QString::fromUtf8("É") << false;
        QTest::newRow("accented small") << QString::fromUtf8("é") << QString::fromUtf8("é") << false;
        QTest::newRow("fullwidth capital") << QString::fromUtf8("Ａ") << QString::fromUtf8("Ａ") << false;
        // The emoji is a surrogate pair in QString yet still yields one key name.
        QTest::newRow("emoji one name") << QString::fromUtf8("😀") << QString::fromUtf8("😀") << false;
    }
    void typedKey()
    {
        QFETCH(QString, character);
        QFETCH(QString, key);
        QFETCH(bool, shift);
        const keys::TypedKey typed = keys::typedKey(character);
        QCOMPARE(typed.key, key);
        QCOMPARE(typed.shift, shift);
        // Every shifted base is a key the desktop's table knows, so Shift plus
        // the base types the symbol.
        if (shift)
            QVERIFY(keys::code(typed.key).has_value());
    }

    void shiftedSymbolsAreOnlyThoseOfTheTable()
    {
        // Only the 21 symbols of the US layout's shifted row and punctuation.
        int count = 0;
        // Scans printable ASCII from space up to tilde; exactly the 21 table symbols must have a
        // shifted base.
        for (char16_t c = 0x20; c < 0x7f; ++c) {
            if (!keys::shiftedSymbolBase(QChar(c)).isEmpty())
                ++count;
        }
        QCOMPARE(count, 21);
        // Letters, capitals included, get no symbol base; typedKey handles capitals separately.
        QVERIFY(keys::shiftedSymbolBase(u'a').isEmpty());
        QVERIFY(keys::shiftedSymbolBase(u'A').isEmpty());
    }

private:
    // Reads only the payload that matches the kind (motion, button, pinch or key) and returns
    // other for unknown events.
    static QString describe(const MouseEvent &e)
    {
        using Kind = MouseEvent::Kind;
        const QString name = MouseEvent::wireName(e.kind());
        switch (e.kind()) {
        case Kind::move:
        case Kind::scroll:
        case Kind::scrollEnd:
            // arg on a double uses Qt's default short formatting, so describe text can differ from
            // the wire text.
            return name + QStringLiteral(" %1,%2").arg(e.motion().dx).arg(e.motion().dy);
        case Kind::click:
        case Kind::buttonDown:
        case Kind::buttonUp:
            return name + QLatin1Char(' ') + e.button().btn;
        case Kind::zoom:
            return name + QLatin1Char(' ') + QString::number(e.pinch().delta);
        case Kind::keyPress:
        case Kind::keyDown:
        case Kind::keyUp:
            // The key goes in brackets so an empty name still shows; modifiers are joined with a
            // plus sign.
            return name + QStringLiteral(" [%1] %2").arg(e.key().key, e.key().mod.join(QLatin1Char('+')));
        case Kind::other:
            break;
        }
        return QStringLiteral("other");
    }
};

QTEST_GUILESS_MAIN(TestInputProtocol)
#include "tst_input_protocol.moc"
