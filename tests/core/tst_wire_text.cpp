/*
 * Checks the wire-text helpers against fixed tables and, for strict UTF-8, against every code
 * point. Each data-driven slot is paired with a *_data table of the same name: QtTest runs the
 * slot once per row, and QFETCH reads that row's columns. The same bytes go through both strict
 * decoding and the error-offset query. Lossy decoding shows what replaces bad input, and the
 * incomplete-tail count says how many trailing bytes more input could still finish. JSON string
 * output is checked as exact text and again by parsing it back with Qt's own JSON reader.
 */
#include "core/json_text.h"
#include "core/utf8.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

using namespace tw;

class TestWireText : public QObject {
    Q_OBJECT

private slots:
    void strictUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("valid");
        // Index of the first byte of the failing sequence, or -1 when every byte is valid. For
        // example, "x\xE0\x80\xAF" fails at 1, where the bad sequence starts after the x.
        QTest::addColumn<int>("errorOffset");
        QTest::newRow("ascii") << QByteArray("TWLIST") << true << -1;
        QTest::newRow("empty") << QByteArray() << true << -1;
        // Built with an explicit length because the char* constructor stops at the first NUL. The
        // row shows that a NUL byte is valid UTF-8, not an end marker.
        QTest::newRow("NUL") << QByteArray("a\0b", 3) << true << -1;
        QTest::newRow("two, three, four bytes") << QByteArray("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80") << true << -1;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF") << true << -1;
        QTest::newRow("byte-order mark before a word") << QByteArray("\xEF\xBB\xBFTW_BYE") << true << -1;
        QTest::newRow("non-characters") << QByteArray("\xEF\xBF\xBE\xEF\xBF\xBF\xEF\xB7\x90") << true << -1;
        QTest::newRow("U+10FFFF") << QByteArray("\xF4\x8F\xBF\xBF") << true << -1;
        QTest::newRow("edges below the surrogates") << QByteArray("\xED\x9F\xBF\xEE\x80\x80") << true << -1;
        // A continuation byte with no lead fails at its own offset, which is 2 after two ASCII
        // bytes.
        QTest::newRow("stray continuation") << QByteArray("ab\x80") << false << 2;
        QTest::newRow("0xFF") << QByteArray("a\xFFz") << false << 1;
        QTest::newRow("0xF5 lead") << QByteArray("\xF5\x80\x80\x80") << false << 0;
        QTest::newRow("overlong slash") << QByteArray("\xC0\xAF") << false << 0;
        QTest::newRow("overlong two, C1") << QByteArray("\xC1\xBF") << false << 0;
        QTest::newRow("overlong three") << QByteArray("x\xE0\x80\xAF") << false << 1;
        QTest::newRow("overlong four") << QByteArray("\xF0\x8F\xBF\xBF") << false << 0;
        QTest::newRow("overlong NUL") << QByteArray("ok\xC0\x80") << false << 2;
        QTest::newRow("surrogate") << QByteArray("\xED\xA0\x80") << false << 0;
        QTest::newRow("last surrogate") << QByteArray("a\xED\xBF\xBF") << false << 1;
        QTest::newRow("surrogate pair as CESU") << QByteArray("\xED\xA0\xBD\xED\xB8\x80") << false << 0;
        QTest::newRow("past U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << false << 0;
        QTest::newRow("truncated at end") << QByteArray("ok\xE2\x82") << false << 2;
        QTest::newRow("truncated four") << QByteArray("\xF0\x9F\x98") << false << 0;
        QTest::newRow("lead alone") << QByteArray("\xC3") << false << 0;
        QTest::newRow("lead then ascii") << QByteArray("\xC3(") << false << 0;
        // A two-byte and a three-byte sequence fill offsets 0 to 4, so the stray continuation
        // after them is reported at 5. Offsets count bytes, not characters.
        QTest::newRow("fault after good text") << QByteArray("\xC3\xA9\xE2\x82\xAC\x80") << false << 5;
    }
    void strictUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, valid);
        QFETCH(int, errorOffset);
        const auto text = decodeUtf8Strict(bytes);
        QCOMPARE(text.has_value(), valid);
        // utf8ErrorOffset must agree with decodeUtf8Strict on every row: it is -1 exactly where
        // the strict decode succeeds.
        QCOMPARE(utf8ErrorOffset(bytes), qsizetype(errorOffset));
        if (valid) // every byte comes back, a byte-order mark included
            QCOMPARE(text->toUtf8(), bytes);
    }

    // Every scalar value in every position of a short text decodes back to
    // itself; every encoded surrogate is refused.
    void strictUtf8EveryCodePoint()
    {
        // Walks all 1,114,112 code points. A failure uses QFAIL with the code point in hex, so the
        // message names which one broke.
        for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
            if (cp >= 0xD800 && cp <= 0xDFFF) {
                // Builds the bytes by hand from the three-byte pattern. For 0xD800 this gives lead
                // 0xE0|0xD = 0xED, then 0x80|0x20 = 0xA0 and 0x80, the same bytes as the
                // "surrogate" row.
                const char bytes[] = {char(0xE0 | (cp >> 12)), char(0x80 | ((cp >> 6) & 0x3F)),
                                      char(0x80 | (cp & 0x3F))};
                if (decodeUtf8Strict(QByteArrayView(bytes, 3)))
                    QFAIL(qPrintable(QStringLiteral("surrogate U+%1 accepted").arg(uint(cp), 0, 16)));
                continue;
            }
            // The leading "a" puts each code point after another character. Code points above
            // U+FFFF become a surrogate pair inside the QString and four bytes after toUtf8.
            const QString text = QStringLiteral("a") + QString::fromUcs4(&cp, 1);
            const auto back = decodeUtf8Strict(text.toUtf8());
            // Compares the decoded text with the original, so a value that decodes to something
            // else fails just as one that is refused does.
            if (!back || *back != text)
                QFAIL(qPrintable(QStringLiteral("U+%1 does not come back").arg(uint(cp), 0, 16)));
        }
    }

    void lossyUtf8_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("valid") << QByteArray("\xC3\xA9t\xC3\xA9") << QString::fromUtf8("été");
        // The literal is split after the mark because a hex escape takes in every following hex
        // digit, and "a" is one. The mark comes back as U+FEFF and is not stripped.
        QTest::newRow("byte-order mark kept") << QByteArray("\xEF\xBB\xBF" "a") << QChar(0xFEFF) + QStringLiteral("a");
        QTest::newRow("bad byte replaced") << QByteArray("a\xFF" "b") << QStringLiteral("a\uFFFD" "b");
        // Qt's decoder: one replacement per byte of a cut-short sequence.
        QTest::newRow("truncated at end") << QByteArray("ok\xE2\x82") << QStringLiteral("ok\uFFFD\uFFFD");
    }
    void lossyUtf8()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QCOMPARE(decodeUtf8(bytes), text);
    }

    void incompleteTail_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("tail");
        // Counts trailing bytes that form a valid start of a sequence still short of its length:
        // two of three gives 2. Starts that can never become valid (overlong, surrogate, past
        // U+10FFFF) and stray continuations give 0, as does complete text.
        QTest::newRow("complete") << QByteArray("a\xE2\x82\xAC") << 0;
        QTest::newRow("two of three") << QByteArray("a\xE2\x82") << 2;
        QTest::newRow("three of four") << QByteArray("\xF0\x9F\x98") << 3;
        QTest::newRow("lead only") << QByteArray("\xC3") << 1;
        QTest::newRow("invalid second byte") << QByteArray("\xE0\x80") << 0;
        QTest::newRow("surrogate start") << QByteArray("\xED\xA0") << 0;
        QTest::newRow("past U+10FFFF start") << QByteArray("\xF4\x90") << 0;
        QTest::newRow("stray continuation") << QByteArray("a\x80") << 0;
        QTest::newRow("empty") << QByteArray() << 0;
    }
    void incompleteTail()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, tail);
        QCOMPARE(utf8IncompleteTail(bytes), tail);
    }

    void jsonString_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("json");
        QTest::newRow("plain") << "a.txt" << "\"a.txt\"";
        QTest::newRow("empty") << "" << "\"\"";
        QTest::newRow("quote and backslash") << "a\"b\\c" << "\"a\\\"b\\\\c\"";
        QTest::newRow("controls") << QString("n\nr\rt\tx\x01") << "\"n\\nr\\rt\\tx\\u0001\"";
        QTest::newRow("short forms") << QString("\b\f") << "\"\\b\\f\"";
        // QChar(0) is appended rather than written in a literal, which would end the string at the
        // NUL.
        QTest::newRow("NUL and unit separator") << QString(QChar(0)) + QChar(0x1F) << "\"\\u0000\\u001f\"";
        QTest::newRow("DEL as is") << QString("\x7f") << "\"\x7f\"";
        QTest::newRow("non-ASCII as is") << QString::fromUtf8("日本 é 😀") << QString::fromUtf8("\"日本 é 😀\"");
        // U+2028 and U+2029 pass through unescaped; JSON allows them inside strings.
        QTest::newRow("line separators as is") << QString("\u2028\u2029") << QString("\"\u2028\u2029\"");
        QTest::newRow("slash not escaped") << "/a/b" << "\"/a/b\"";
    }
    void jsonString()
    {
        QFETCH(QString, text);
        QFETCH(QString, json);
        QCOMPARE(tw::jsonString(text), json);
        // What a JSON reader makes of it is the text again.
        const auto doc = QJsonDocument::fromJson(("[" + json + "]").toUtf8());
        QCOMPARE(doc.array().at(0).toString(), text);
    }
};

// Runs the slots under a QCoreApplication with no GUI. The .moc include supplies the meta-object
// code for the Q_OBJECT class declared in this .cpp.
QTEST_GUILESS_MAIN(TestWireText)
#include "tst_wire_text.moc"
