#include "protocol/transfer.h"
#include "protocol/transfer_stream.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace tw;
using namespace tw::transfer;

Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(std::optional<qint64>)

namespace {

// Splits bytes at the given offsets (ascending) into chunks.
QList<QByteArray> splitAt(const QByteArray &bytes, const QList<qsizetype> &cuts)
{
    QList<QByteArray> chunks;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        chunks.append(bytes.mid(from, cut - from));
        from = cut;
    }
    chunks.append(bytes.mid(from));
    return chunks;
}

struct Scanned {
    QByteArray output;
    bool found = false;
    QByteArray rest;
};

// views: through feedView, the way the stream reader uses the scanner.
Scanned scanChunks(const QByteArray &marker, const QList<QByteArray> &chunks, bool views = false)
{
    MarkerScanner scanner(marker);
    Scanned result;
    for (const QByteArray &chunk : chunks) {
        if (result.found) {
            result.rest.append(chunk);
            continue;
        }
        if (views) {
            // The chunk's buffer is overwritten after each step, as the reader reuses it.
            QByteArray buffer = chunk;
            const auto step = scanner.feedView(buffer);
            result.output.append(step.head).append(step.body);
            buffer.fill('#');
            if (step.found) {
                result.found = true;
                result.rest = step.rest;
            }
            continue;
        }
        auto step = scanner.feed(chunk);
        result.output.append(step.output);
        if (step.found) {
            result.found = true;
            result.rest = step.rest;
        }
    }
    if (!result.found)
        result.output.append(scanner.takeCarry());
    return result;
}

} // namespace

class TestTransferProtocol : public QObject {
    Q_OBJECT
private slots:
    void encodeName_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("empty") << "" << "";
        QTest::newRow("one byte, two pads") << "a" << "YQ==";
        QTest::newRow("two bytes, one pad") << "ab" << "YWI=";
        QTest::newRow("three bytes, no pad") << "abc" << "YWJj";
        QTest::newRow("path") << "/Users/ann/file.txt" << "L1VzZXJzL2Fubi9maWxlLnR4dA==";
        QTest::newRow("line feed") << "line1\nline2" << "bGluZTEKbGluZTI=";
        QTest::newRow("non-ASCII, url alphabet") << QString::fromUtf8("Grüße 日本語 🎉")
                                                 << "R3LDvMOfZSDml6XmnKzoqp4g8J-OiQ==";
        QTest::newRow("minus") << QString::fromUtf8("ûÿ?>") << "w7vDvz8-";
        QTest::newRow("underscore") << "???" << "Pz8_";
    }
    void encodeName()
    {
        QFETCH(QString, text);
        QFETCH(QString, encoded);
        QCOMPARE(TWTransfer::encodeName(text), encoded);
        const auto back = TWTransfer::decodeName(encoded.toLatin1());
        QVERIFY(back.has_value());
        QCOMPARE(*back, text);
    }

    void roundTrip_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("carriage return and line feed") << "a\r\nb\n";
        QTest::newRow("only line feeds") << "\n\n\n";
        QTest::newRow("byte-order mark kept") << QChar(0xFEFF) + QStringLiteral("name");
        QTest::newRow("command") << "for f in *; do echo \"$f\"; done | sort -r";
        QTest::newRow("astral and combining") << QString::fromUtf8("😀e\u0301 ñ");
        QTest::newRow("long") << QString(5000, QLatin1Char('x'));
    }
    void roundTrip()
    {
        QFETCH(QString, text);
        const QString encoded = TWTransfer::encodeName(text);
        QCOMPARE(encoded.size() % 4, 0);
        QVERIFY(!encoded.contains(QLatin1Char('+')) && !encoded.contains(QLatin1Char('/')));
        QVERIFY(!encoded.contains(QLatin1Char('\n')));
        QCOMPARE(TWTransfer::decodeName(encoded.toLatin1()), std::optional<QString>(text));
    }

    void decodeInvalid_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("unpadded") << QByteArray("YQ");
        QTest::newRow("length 3") << QByteArray("YQ=");
        QTest::newRow("three pads") << QByteArray("Y===");
        QTest::newRow("trailing carriage return") << QByteArray("YQ==\r");
        QTest::newRow("standard alphabet") << QByteArray("w7vDvz8+");
        QTest::newRow("slash") << QByteArray("Pz8/");
        QTest::newRow("pad in the middle") << QByteArray("YQ==YQ==");
        QTest::newRow("space") << QByteArray(" YQ=");
        QTest::newRow("not UTF-8 (0xFF)") << QByteArray("_w==");
        QTest::newRow("overlong (0xC0 0x80)") << QByteArray("wIA=");
        QTest::newRow("surrogate (ED A0 80)") << QByteArray("7aCA");
        QTest::newRow("truncated sequence (E2 82)") << QByteArray("4oI=");
        QTest::newRow("non-ASCII byte") << QByteArray("YQ\xC3\xA9");
    }
    void decodeInvalid()
    {
        QFETCH(QByteArray, line);
        QCOMPARE(TWTransfer::decodeName(line), std::nullopt);
    }

    void decodeEmptyIsEmptyText()
    {
        const auto text = TWTransfer::decodeName(QByteArray());
        QVERIFY(text.has_value());
        QVERIFY(text->isEmpty());
    }

    void baseName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::newRow("posix file") << "/Users/ann/a.txt" << "a.txt";
        QTest::newRow("windows path") << "C:\\Data\\a.txt" << "a.txt";
        QTest::newRow("trailing slash") << "dir/" << "";
        QTest::newRow("no slash") << "plain" << "plain";
        QTest::newRow("root") << "/" << "";
        QTest::newRow("mixed") << "a/b\\c" << "c";
        QTest::newRow("empty") << "" << "";
    }
    void baseName()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QCOMPARE(TWTransfer::baseName(path), base);
    }

    void displayName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::newRow("folder with slash") << "/Users/ann/" << "ann";
        QTest::newRow("folder") << "/Users/ann" << "ann";
        QTest::newRow("root stays") << "/" << "/";
        QTest::newRow("only slashes stay") << "//\\" << "//\\";
        QTest::newRow("windows drive") << "C:\\" << "C:";
        QTest::newRow("windows folder") << "C:\\Data\\\\" << "Data";
        QTest::newRow("dot file") << "/home/u/.profile" << ".profile";
        QTest::newRow("empty") << "" << "";
    }
    void displayName()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QCOMPARE(TWTransfer::displayName(path), name);
    }

    void takeLine_data()
    {
        QTest::addColumn<QByteArray>("buffer");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("left");
        const int line = int(LineStatus::line);
        const int more = int(LineStatus::needMore);
        const int tooLong = int(LineStatus::tooLong);
        QTest::newRow("word") << QByteArray("TWLIST\n") << line << QByteArray("TWLIST") << QByteArray();
        QTest::newRow("carriage return stays") << QByteArray("TWLIST\r\nx") << line
                                               << QByteArray("TWLIST\r") << QByteArray("x");
        QTest::newRow("empty line") << QByteArray("\nrest") << line << QByteArray() << QByteArray("rest");
        QTest::newRow("first of two") << QByteArray("a\nb\n") << line << QByteArray("a") << QByteArray("b\n");
        QTest::newRow("content after size stays") << QByteArray("3\n\n\nx") << line << QByteArray("3")
                                                  << QByteArray("\n\nx");
        QTest::newRow("no line feed") << QByteArray("TWLI") << more << QByteArray() << QByteArray("TWLI");
        QTest::newRow("nothing") << QByteArray() << more << QByteArray() << QByteArray();
        QTest::newRow("at the cap, unfinished") << QByteArray(maxRequestLine, 'A') << more << QByteArray()
                                                << QByteArray(maxRequestLine, 'A');
        QTest::newRow("past the cap, unfinished") << QByteArray(maxRequestLine + 1, 'A') << tooLong
                                                  << QByteArray() << QByteArray(maxRequestLine + 1, 'A');
        QTest::newRow("past the cap, finished") << QByteArray(maxRequestLine + 1, 'A') + '\n' << tooLong
                                                << QByteArray() << QByteArray(maxRequestLine + 1, 'A') + '\n';
        QTest::newRow("at the cap, finished") << QByteArray(maxRequestLine, 'A') + "\nB" << line
                                              << QByteArray(maxRequestLine, 'A') << QByteArray("B");
    }
    void takeLine()
    {
        QFETCH(QByteArray, buffer);
        QFETCH(int, status);
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, left);
        const TakenLine taken = transfer::takeLine(buffer);
        QCOMPARE(int(taken.status), status);
        QCOMPARE(taken.line, line);
        QCOMPARE(buffer, left);
    }

    void parseSize_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<std::optional<qint64>>("size");
        QTest::newRow("zero") << QByteArray("0") << std::optional<qint64>(0);
        QTest::newRow("plain") << QByteArray("1048576") << std::optional<qint64>(1048576);
        QTest::newRow("white space around") << QByteArray(" \t12 \r") << std::optional<qint64>(12);
        QTest::newRow("big") << QByteArray("4294967296") << std::optional<qint64>(4294967296LL);
        QTest::newRow("negative") << QByteArray("-1") << std::optional<qint64>();
        QTest::newRow("trailing letter") << QByteArray("12a") << std::optional<qint64>();
        QTest::newRow("empty") << QByteArray("") << std::optional<qint64>();
        QTest::newRow("decimal point") << QByteArray("1.0") << std::optional<qint64>();
        QTest::newRow("hex") << QByteArray("0x10") << std::optional<qint64>();
        QTest::newRow("beyond 64 bits") << QByteArray("99999999999999999999") << std::optional<qint64>();
    }
    void parseSize()
    {
        QFETCH(QByteArray, line);
        QFETCH(std::optional<qint64>, size);
        QCOMPARE(transfer::parseSize(line), size);
    }

    void cleanName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("clean");
        QTest::newRow("plain") << "report.pdf" << std::optional<QString>("report.pdf");
        QTest::newRow("slashes keep the last part") << "a/b" << std::optional<QString>("b");
        QTest::newRow("backslashes too") << "a\\b\\c.txt" << std::optional<QString>("c.txt");
        QTest::newRow("dot") << "." << std::optional<QString>();
        QTest::newRow("dot dot") << ".." << std::optional<QString>();
        QTest::newRow("ends in slash") << "dir/" << std::optional<QString>();
        QTest::newRow("ends in dot dot") << "x/.." << std::optional<QString>();
        QTest::newRow("empty") << "" << std::optional<QString>();
        QTest::newRow("line feed in name") << "a\nb" << std::optional<QString>("a\nb");
    }
    void cleanName()
    {
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, clean);
        QCOMPARE(transfer::cleanName(name), clean);
    }

    void parentPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("parent");
        QTest::newRow("nested") << "/a/b" << "/a";
        QTest::newRow("trailing slash") << "/a/b/" << "/a";
        QTest::newRow("top level") << "/a" << "/";
        QTest::newRow("root") << "/" << "/";
        QTest::newRow("double slash") << "/a//b" << "/a";
        QTest::newRow("relative") << "name" << ".";
        QTest::newRow("relative nested") << "x/y" << "x";
    }
    void parentPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, parent);
        QCOMPARE(transfer::parentPath(path), parent);
    }

    void wireForms()
    {
        QCOMPARE(downloadHeader(0), QByteArray("OK:{\"size\":0}\n"));
        QCOMPARE(downloadHeader(4294967296LL), QByteArray("OK:{\"size\":4294967296}\n"));
        QCOMPARE(startLine("a b~!@#$"), QByteArray("TW_START:a b~!@#$\n"));
        QCOMPARE(trailer("12345678", 0), QByteArray("\nTW_END:12345678EXIT:0\n"));
        QCOMPARE(trailer("12345678", -15), QByteArray("\nTW_END:12345678EXIT:-15\n"));
        QCOMPARE(joinPath("/", "tmp"), QString("/tmp"));
        QCOMPARE(joinPath("/tmp", "x"), QString("/tmp/x"));
        QCOMPARE(parseExitCode("3"), 3);
        QCOMPARE(parseExitCode("-9"), -9);
        QCOMPARE(parseExitCode("x"), -1);
        QCOMPARE(parseExitCode(""), -1);
    }

    void indexOf_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("pattern");
        QTest::addColumn<int>("index");
        QTest::newRow("found") << QByteArray("abcabc") << QByteArray("ca") << 2;
        QTest::newRow("absent") << QByteArray("abc") << QByteArray("x") << -1;
        QTest::newRow("empty pattern") << QByteArray("abc") << QByteArray() << -1;
        QTest::newRow("longer pattern") << QByteArray("ab") << QByteArray("abc") << -1;
        QTest::newRow("at start") << QByteArray("\nTW_END:x") << QByteArray("\nTW_END:") << 0;
    }
    void indexOf()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, pattern);
        QFETCH(int, index);
        QCOMPARE(transfer::indexOf(bytes, pattern), qsizetype(index));
    }

    // The marker is found wherever the chunks are cut, one cut or two.
    void markerAcrossChunks_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::newRow("plain output") << QByteArray("hello\nworld");
        QTest::newRow("empty output") << QByteArray();
        QTest::newRow("other token") << QByteArray("x\nTW_END:zzzzzzzzEXIT:0\ny");
        QTest::newRow("marker prefix") << QByteArray("\nTW_END:Ab c~!\n");
        QTest::newRow("utf-8") << QByteArray("\xE2\x82\xAC\n\xF0\x9F\x98\x80");
    }
    void markerAcrossChunks()
    {
        QFETCH(QByteArray, output);
        const QByteArray token = "Ab c~!@#";
        const QByteArray marker = endMarker(token);
        const QByteArray stream = output + trailer(token, 7) + "garbage";
        const QByteArray rest = QByteArray("EXIT:7\ngarbage");
        for (bool views : {false, true}) {
            for (qsizetype i = 1; i < stream.size(); ++i) {
                for (qsizetype j = i; j < stream.size(); j += 3) {
                    const auto scanned = scanChunks(marker, splitAt(stream, {i, j}), views);
                    QVERIFY2(scanned.found, qPrintable(QStringLiteral("cuts %1 %2%3").arg(i).arg(j).arg(
                                                views ? QStringLiteral(" (views)") : QString())));
                    QCOMPARE(scanned.output, output);
                    QCOMPARE(scanned.rest, rest);
                }
            }
        }
    }

    void markerHeldBackIsBounded()
    {
        const QByteArray marker = endMarker("12345678");
        MarkerScanner scanner(marker);
        QByteArray all;
        for (int i = 0; i < 100; ++i) {
            const auto step = scanner.feed(QByteArray(1000, char('a' + i % 26)) + "\nTW_END:1234");
            QVERIFY(!step.found);
            all.append(step.output);
            QVERIFY(scanner.carry().size() <= marker.size() - 1);
        }
        all.append(scanner.takeCarry());
        QCOMPARE(all.size(), 100 * (1000 + 12));
    }

    void markerHoldsBackOnlyAPossibleStart_data()
    {
        QTest::addColumn<QByteArray>("chunk");
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<QByteArray>("carry");
        QTest::newRow("line before a silence") << QByteArray("started\n") << QByteArray("started")
                                               << QByteArray("\n");
        QTest::newRow("prompt without line feed") << QByteArray("$ ") << QByteArray("$ ") << QByteArray();
        QTest::newRow("start of the marker") << QByteArray("x\nTW_END:123") << QByteArray("x")
                                             << QByteArray("\nTW_END:123");
        QTest::newRow("other token") << QByteArray("x\nTW_END:9") << QByteArray("x\nTW_END:9") << QByteArray();
        QTest::newRow("marker word but no line feed") << QByteArray("TW_END:1") << QByteArray("TW_END:1")
                                                      << QByteArray();
    }
    void markerHoldsBackOnlyAPossibleStart()
    {
        QFETCH(QByteArray, chunk);
        QFETCH(QByteArray, output);
        QFETCH(QByteArray, carry);
        MarkerScanner scanner(endMarker("12345678"));
        const auto step = scanner.feed(chunk);
        QVERIFY(!step.found);
        QCOMPARE(step.output, output);
        QCOMPARE(scanner.carry(), carry);
    }

    void markerWithoutEndKeepsEverything()
    {
        const QByteArray stream = "no end here\nTW_END:1234567";
        for (bool views : {false, true}) {
            const auto scanned = scanChunks(endMarker("12345678"), splitAt(stream, {5, 20}), views);
            QVERIFY(!scanned.found);
            QCOMPARE(scanned.output, stream);
        }
    }

    // Every cut through multi-byte characters gives back the same text.
    void decoderSplitCharacters()
    {
        const QString text = QString::fromUtf8("aé€😀b\u0301日本語");
        const QByteArray bytes = text.toUtf8();
        for (qsizetype i = 0; i <= bytes.size(); ++i) {
            for (qsizetype j = i; j <= bytes.size(); ++j) {
                StreamTextDecoder decoder;
                QString out;
                for (const QByteArray &chunk : splitAt(bytes, {i, j}))
                    out += decoder.add(chunk);
                out += decoder.finish();
                QCOMPARE(out, text);

                StreamTextDecoder appending;
                QString appended = QStringLiteral(">");
                for (const QByteArray &chunk : splitAt(bytes, {i, j}))
                    appending.addTo(chunk, appended);
                appended += appending.finish();
                QCOMPARE(appended, QStringLiteral(">") + text);
            }
        }
    }

    void decoderSplitOneByteAtATime()
    {
        const QByteArray bytes = QString::fromUtf8("😀€é").toUtf8();
        StreamTextDecoder decoder;
        QStringList pieces;
        for (char c : bytes)
            pieces << decoder.add(QByteArray(1, c));
        QCOMPARE(pieces.join(QString()), QString::fromUtf8("😀€é"));
        // Nothing comes out until a character is whole.
        QCOMPARE(pieces.first(), QString());
        QCOMPARE(decoder.pending(), 0);
    }

    void decoderStrayByte_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QString>("text");
        const QByteArray longText(5000, 'x');
        QTest::newRow("in the middle of long output")
            << QList<QByteArray>{longText + "\xFF" + longText}
            << QString::fromLatin1(longText) + QChar(0xFFFD) + QString::fromLatin1(longText);
        QTest::newRow("near the end of a chunk")
            << QList<QByteArray>{"abc\xFF", "def"} << QString("abc") + QChar(0xFFFD) + "def";
        QTest::newRow("before a split character")
            << QList<QByteArray>{"a\xFF" + longText + "\xE2\x82", "\xAC!"}
            << QString("a") + QChar(0xFFFD) + QString::fromLatin1(longText) + QString::fromUtf8("€!");
        QTest::newRow("dangling lead at the end")
            << QList<QByteArray>{"ok", "\xF0"} << QString("ok") + QChar(0xFFFD);
        QTest::newRow("lead then ascii")
            << QList<QByteArray>{"\xC3", "(x"} << QString(QChar(0xFFFD)) + "(x";
        // A held-back start that the next chunk does not finish the way it began.
        QTest::newRow("split character then stray continuations")
            << QList<QByteArray>{"\xF0\x9F", "\x98\x80\x80\x80x"}
            << QString::fromUtf8("😀") + QChar(0xFFFD) + QChar(0xFFFD) + "x";
        QTest::newRow("split character cut short by a new one")
            << QList<QByteArray>{"\xE2\x82", "\xE2\x82\xAC"}
            << QString(2, QChar(0xFFFD)) + QString::fromUtf8("€"); // as decoding them joined
        QTest::newRow("split character over three chunks")
            << QList<QByteArray>{"\xF0", "\x9F", "\x98\x80!"} << QString::fromUtf8("😀!");
        QTest::newRow("byte-order marks are output")
            << QList<QByteArray>{"\xEF\xBB\xBF" "a", "\xEF\xBB", "\xBF" "b"}
            << QChar(0xFEFF) + QStringLiteral("a") + QChar(0xFEFF) + QStringLiteral("b");
    }
    void decoderStrayByte()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QString, text);
        StreamTextDecoder decoder;
        QString out;
        for (const QByteArray &chunk : chunks)
            out += decoder.add(chunk);
        out += decoder.finish();
        QCOMPARE(out, text);

        StreamTextDecoder appending;
        QString appended;
        for (const QByteArray &chunk : chunks)
            appending.addTo(chunk, appended);
        appended += appending.finish();
        QCOMPARE(appended, text);
    }
};

QTEST_GUILESS_MAIN(TestTransferProtocol)
#include "tst_transfer_protocol.moc"
