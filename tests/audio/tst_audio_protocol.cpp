/*
 * Tests the audio protocol's pure functions: request classification, and the phone's request and
 * the server's stream and status responses checked byte for byte. They also cover parsing a stream
 * response header and StreamHeaderReader's splitting of a header from the PCM behind it. Each
 * _data table feeds the slot of the same name, which fetches its columns by name. The reader tests
 * feed input in arbitrary pieces to show that the header ends only at its first blank line and
 * that no body byte is lost or duplicated.
 */
#include "protocol/audio_protocol.h"

#include <QtTest>

using namespace tw::audio;

class TestAudioProtocol : public QObject {
    Q_OBJECT
private slots:
    void classify_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("firstLine");
        // The kinds are stored as int to match the int column; classify casts the result back to
        // compare.
        const int incomplete = int(RequestKind::incomplete), status = int(RequestKind::status),
                  stream = int(RequestKind::stream);
        QTest::newRow("phone's request") << streamRequest("10.0.0.5") << stream << "GET /audio.pcm HTTP/1.1";
        // Until the blank line arrives, the request is incomplete and no first line is reported.
        QTest::newRow("no blank line yet") << QByteArray("GET /status HTTP/1.1\r\nHost: x\r\n") << incomplete << "";
        QTest::newRow("status") << QByteArray("GET /status HTTP/1.1\r\n\r\n") << status << "GET /status HTTP/1.1";
        QTest::newRow("status with query") << QByteArray("GET /status?verbose=1 HTTP/1.1\r\nHost: a\r\n\r\n")
                                           << status << "GET /status?verbose=1 HTTP/1.1";
        // Only the first line is searched for a case-sensitive "status", whatever the method or
        // position. The later rows pin the cases that stream instead.
        QTest::newRow("status anywhere in the line, any method")
            << QByteArray("DELETE /x/status/y HTTP/1.0\r\n\r\n") << status << "DELETE /x/status/y HTTP/1.0";
        QTest::newRow("root path streams") << QByteArray("GET / HTTP/1.1\r\n\r\n") << stream << "GET / HTTP/1.1";
        QTest::newRow("other method streams") << QByteArray("POST /anything HTTP/1.1\r\n\r\n") << stream
                                              << "POST /anything HTTP/1.1";
        QTest::newRow("status only in a later line streams")
            << QByteArray("GET /audio.pcm HTTP/1.1\r\nReferer: /status\r\n\r\n") << stream << "GET /audio.pcm HTTP/1.1";
        QTest::newRow("upper-case STATUS streams") << QByteArray("GET /STATUS HTTP/1.1\r\n\r\n") << stream
                                                   << "GET /STATUS HTTP/1.1";
        // Even an empty request line, once the header is terminated, is treated as a stream
        // request.
        QTest::newRow("empty first line") << QByteArray("\r\n\r\n") << stream << "";
    }
    void classify()
    {
        QFETCH(QByteArray, request);
        QFETCH(int, kind);
        QFETCH(QString, firstLine);
        const RequestClassification c = classifyRequest(request);
        QCOMPARE(int(c.kind), kind);
        QCOMPARE(c.firstLine, firstLine);
    }

    void classifyCompletesOnlyWithTheBlankLine()
    {
        const QByteArray whole = "GET /status HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n";
        QByteArray buffer;
        // The buffer grows one byte at a time. Every prefix short of the final byte of \r\n\r\n
        // must stay incomplete, and only the full request classifies as status.
        for (qsizetype i = 0; i < whole.size(); ++i) {
            buffer += whole[i];
            const RequestKind expected = i + 1 == whole.size() ? RequestKind::status : RequestKind::incomplete;
            QCOMPARE(classifyRequest(buffer).kind, expected);
        }
    }

    void phoneRequestBytes()
    {
        QCOMPARE(streamRequest("192.168.1.20"), QByteArray("GET /audio.pcm HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n"));
    }

    void audioHeader_data()
    {
        QTest::addColumn<bool>("lowLatency");
        QTest::addColumn<QByteArray>("expected");
        // The header tail that both profiles share, ending in the blank line.
        const QByteArray rest = "Cache-Control: no-cache, no-store\r\nConnection: keep-alive\r\n"
                                "Access-Control-Allow-Origin: *\r\n\r\n";
        QTest::newRow("quality") << false
                                 << "HTTP/1.1 200 OK\r\nContent-Type: audio/L16;rate=16000;channels=1\r\n"
                                    "X-TW-Profile: quality\r\n" + rest;
        QTest::newRow("low latency") << true
                                     << "HTTP/1.1 200 OK\r\nContent-Type: audio/L16;rate=16000;channels=1\r\n"
                                        "X-TW-Profile: lowlatency\r\n" + rest;
    }
    void audioHeader()
    {
        QFETCH(bool, lowLatency);
        QFETCH(QByteArray, expected);
        QCOMPARE(audioResponseHeader(16000, 1, lowLatency), expected);
        // Checked independently of the row data, for a stereo 48 kHz stream.
        QCOMPARE(audioContentType(48000, 2), QString("audio/L16;rate=48000;channels=2"));
    }

    void statusResponseBytes_data()
    {
        QTest::addColumn<int>("clients");
        QTest::addColumn<qint64>("chunks");
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<bool>("ffmpeg");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("idle") << 0 << qint64(0) << qint64(0) << false
                              << QByteArray(R"({"server":"running","clients":0,"chunks":0,"bytes":0,"ffmpeg":false})");
        // 5000000000 does not fit in 32 bits, so the byte count must be written as a 64-bit
        // number.
        QTest::newRow("busy") << 2 << qint64(123) << qint64(5000000000) << true
                              << QByteArray(
                                     R"({"server":"running","clients":2,"chunks":123,"bytes":5000000000,"ffmpeg":true})");
    }
    void statusResponseBytes()
    {
        QFETCH(int, clients);
        QFETCH(qint64, chunks);
        QFETCH(qint64, bytes);
        QFETCH(bool, ffmpeg);
        QFETCH(QByteArray, body);
        QCOMPARE(statusBody(clients, chunks, bytes, ffmpeg), body);
        // The full response wraps the same body with a Content-Length equal to its size and
        // Connection: close.
        QCOMPARE(statusResponse(clients, chunks, bytes, ffmpeg),
                 "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                     + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    }

    void parseHeader_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<bool>("lowLatency");
        QTest::newRow("our quality header") << QString::fromLatin1(audioResponseHeader(16000, 1, false)) << 16000 << 1
                                            << false;
        QTest::newRow("our low-latency header") << QString::fromLatin1(audioResponseHeader(16000, 1, true)) << 16000
                                                << 1 << true;
        // The header name and the profile word are matched without regard to case.
        QTest::newRow("lower-case name, mixed-case word")
            << "HTTP/1.1 200 OK\r\nx-tw-profile: LowLatency\r\n\r\n" << 16000 << 1 << true;
        QTest::newRow("no space after the colon") << "X-TW-Profile:lowlatency\r\n\r\n" << 16000 << 1 << true;
        // Without rate or channels, the defaults 16000 and 1 apply; without a profile line,
        // quality is assumed.
        QTest::newRow("missing profile line") << "HTTP/1.1 200 OK\r\nContent-Type: audio/L16\r\n\r\n" << 16000 << 1
                                              << false;
        // The rate= and channels= keys are also matched without regard to case.
        QTest::newRow("missing profile, other rate")
            << "HTTP/1.1 200 OK\r\nContent-Type: audio/L16;RATE=44100;Channels=2\r\n\r\n" << 44100 << 2 << false;
        // The word must be exactly lowlatency; a longer word counts as quality.
        QTest::newRow("other word is quality") << "X-TW-Profile: lowlatencyplus\r\n\r\n" << 16000 << 1 << false;
        // A number too large for int falls back to the default rate.
        QTest::newRow("digits that do not fit") << "rate=99999999999;channels=1\r\n\r\n" << 16000 << 1 << false;
        // When rate= appears more than once, the first value is used.
        QTest::newRow("first match wins") << "rate=8000 rate=22050\r\n\r\n" << 8000 << 1 << false;
        QTest::newRow("nothing at all") << "\r\n\r\n" << 16000 << 1 << false;
    }
    void parseHeader()
    {
        QFETCH(QString, text);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(bool, lowLatency);
        const StreamHeader h = parseStreamHeader(text);
        QCOMPARE(h.sampleRate, rate);
        QCOMPARE(h.channels, channels);
        QCOMPARE(h.lowLatency, lowLatency);
    }

    // Every way of cutting header + PCM into two reads yields the same header
    // and exactly the bytes behind the blank line.
    void readerSplitAnywhere()
    {
        // The low-latency profile is used, so a fake quality profile read from the body would show
        // up as lowLatency false.
        const QByteArray header = audioResponseHeader(16000, 1, true);
        // PCM that itself holds a blank line and a fake profile.
        const QByteArray pcm = QByteArray("\x01\x02\r\n\r\nX-TW-Profile: quality", 27) + QByteArray(100, '\x7f');
        const QByteArray all = header + pcm;
        // cut runs from 0 to the full length, so both an empty first read and an empty second read
        // are covered.
        for (qsizetype cut = 0; cut <= all.size(); ++cut) {
            StreamHeaderReader reader;
            QByteArray body;
            const bool first = reader.feed(all.left(cut));
            // Body bytes are taken only once the header is complete; earlier bytes stay buffered
            // in the reader.
            if (first)
                body += reader.takeBody();
            // The first feed completes exactly when it holds the whole header through its blank
            // line.
            QCOMPARE(first, cut >= header.size());
            // The second feed must report completion even when the header was already complete.
            // The collected body must equal the PCM, so the blank line inside the PCM is not taken
            // as the header's end.
            QVERIFY(reader.feed(all.mid(cut)));
            body += reader.takeBody();
            QVERIFY(reader.header().lowLatency);
            QCOMPARE(body, pcm);
        }
    }

    void readerSplitOverManyReads()
    {
        const QByteArray all = "HTTP/1.1 200 OK\r\nContent-Type: audio/L16;rate=16000;channels=1\r\n\r\nPCM";
        StreamHeaderReader reader;
        int completions = 0;
        QByteArray body;
        for (char c : all) {
            if (reader.feed(QByteArray(1, c))) {
                ++completions;
                body += reader.takeBody();
            }
        }
        QCOMPARE(body, QByteArray("PCM"));
        // Every feed after the header may report completion, so only at least one is required, and
        // the takeBody calls together must give exactly the trailing bytes.
        QVERIFY(completions >= 1);
        // With no profile line, the reader reports the quality profile.
        QVERIFY(!reader.header().lowLatency);
    }

    void pcmInTheSameReadAsTheHeader()
    {
        StreamHeaderReader reader;
        const QByteArray pcm("\x00\x40\x00\xc0", 4);
        QVERIFY(reader.feed(audioResponseHeader(16000, 1, false) + pcm));
        QCOMPARE(reader.takeBody(), pcm);
        // takeBody empties the pending body, so a second call returns nothing.
        QCOMPARE(reader.takeBody(), QByteArray());
    }
};

QTEST_GUILESS_MAIN(TestAudioProtocol)
#include "tst_audio_protocol.moc"
