// The web remote's request head reader: every verdict is the same whether the
// bytes come whole, cut in two at any byte, or one at a time; the end of the
// head is found as soon as its last byte arrives, the cap as soon as it is
// passed; what follows the head is handed back untouched.
#include "protocol/http_head.h"

#include <QtTest>

using tw::http::RequestHead;
using tw::http::RequestHeadReader;

using Status = RequestHeadReader::Status;
using Error = RequestHeadReader::Error;
using Fields = QList<std::pair<QByteArray, QByteArray>>;

// QTest data columns and QFETCH can carry these reader enums only once they are declared as
// metatypes.
Q_DECLARE_METATYPE(Status)
Q_DECLARE_METATYPE(Error)

namespace {

// Everything one feeding of a reader settles, gathered so that each way of cutting the same input
// can be compared field by field.
struct Verdict {
    Status status = Status::needMore;
    Error error = Error::none;
    RequestHead head;
    qsizetype headBytes = 0;
    QByteArray rest;
    // Stays -1 when no piece moved the reader out of needMore.
    qsizetype decidedAt = -1; // bytes fed when the status changed
};

// Feeds the pieces in order to a reader capped at max and records when and how it decided. Bytes
// fed after a complete verdict are added to rest, as a caller reading on from the socket would see
// them. After an error they are dropped.
Verdict run(const QList<QByteArray> &pieces, qsizetype max)
{
    RequestHeadReader reader(max);
    Verdict v;
    qsizetype fed = 0;
    for (const QByteArray &piece : pieces) {
        // Taken before feed, so the piece that makes the decision is told apart from the pieces
        // that come after it.
        const bool open = reader.status() == Status::needMore;
        reader.feed(piece);
        fed += piece.size();
        if (!open) {
            // Not kept once decided: a caller reads on from the socket itself.
            if (reader.status() == Status::complete)
                v.rest += piece;
        } else if (reader.status() != Status::needMore) {
            // fed already counts the whole deciding piece. With one-byte pieces it is the exact
            // byte that decided, e.g. 29 for the 29-byte upgrade head in decidedAtTheByte.
            v.decidedAt = fed;
            v.rest = reader.takeRest();
        }
    }
    // Still undecided: takeRest hands back everything buffered, which is why the needMore rows
    // expect the whole input as rest.
    if (reader.status() == Status::needMore)
        v.rest = reader.takeRest();
    v.status = reader.status();
    v.error = reader.error();
    v.head = reader.head();
    v.headBytes = reader.headBytes();
    return v;
}

// One piece per byte, the finest cutting there is. An empty input gives no pieces at all.
QList<QByteArray> bytewise(const QByteArray &bytes)
{
    QList<QByteArray> pieces;
    for (char c : bytes)
        pieces.append(QByteArray(1, c));
    return pieces;
}

// Flattens fields to "name=value;" in order, so a mismatch is compared and printed as one string
// and both order and duplicates count.
QByteArray headText(const Fields &fields)
{
    QByteArray out;
    for (const auto &[name, value] : fields)
        out += name + '=' + value + ';';
    return out;
}

} // namespace

class TestHttpHead : public QObject {
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
    void decidedAtTheByte_data();
    void decidedAtTheByte();
    void nothingKeptOnceDecided();
    void lastOfDuplicateFieldsCounts();
};

// One row per input. verdicts() runs each row whole, byte by byte, and cut in two at every
// position.
void TestHttpHead::verdicts_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qsizetype>("max");
    QTest::addColumn<Status>("status");
    QTest::addColumn<Error>("error");
    QTest::addColumn<QByteArray>("requestLine"); // method, target, version joined by '|'
    QTest::addColumn<Fields>("fields");
    QTest::addColumn<QByteArray>("rest");

    // The real-cap rows use tw::http::maxHeadBytes; the other cap rows use 100 to keep their
    // inputs short.
    const qsizetype cap = tw::http::maxHeadBytes;
    // Ten arbitrary bytes placed behind a head; they must come back as rest unchanged.
    const QByteArray frames("\x81\x86\x1b\xad\xb0\x02y\xc8\xd2g", 10);

    QTest::newRow("page")
        << QByteArray("GET / HTTP/1.1\r\nHost: 10.0.0.2:52007\r\nAccept: */*\r\n\r\n") << cap << Status::complete
        << Error::none << QByteArray("GET|/|HTTP/1.1")
        << Fields{{"host", "10.0.0.2:52007"}, {"accept", "*/*"}} << QByteArray();
    QTest::newRow("upgrade with frames behind it")
        << QByteArray("GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n") + frames << cap << Status::complete
        << Error::none << QByteArray("GET|/ws|HTTP/1.1") << Fields{{"upgrade", "websocket"}} << frames;
    QTest::newRow("a second head behind is not read")
        << QByteArray("HEAD /app.js?v=2 HTTP/1.0\r\n\r\nGET / HTTP/1.1\r\n\r\n") << cap << Status::complete
        << Error::none << QByteArray("HEAD|/app.js?v=2|HTTP/1.0") << Fields{}
        << QByteArray("GET / HTTP/1.1\r\n\r\n");
    QTest::newRow("no fields")
        << QByteArray("GET / HTTP/1.1\r\n\r\n") << cap << Status::complete << Error::none
        << QByteArray("GET|/|HTTP/1.1") << Fields{} << QByteArray();
    QTest::newRow("names lower case, both sides trimmed")
        << QByteArray("GET / HTTP/1.1\r\nhOsT :  a b  \r\nX-Empty:\r\nX-Colons: a:1:2\r\n\r\n") << cap
        << Status::complete << Error::none << QByteArray("GET|/|HTTP/1.1")
        << Fields{{"host", "a b"}, {"x-empty", ""}, {"x-colons", "a:1:2"}} << QByteArray();
    QTest::newRow("lines without a name are skipped")
        << QByteArray("GET / HTTP/1.1\r\nJunk\r\n: no name\r\nHost: x\r\n\r\n") << cap << Status::complete
        << Error::none << QByteArray("GET|/|HTTP/1.1") << Fields{{"host", "x"}} << QByteArray();
    QTest::newRow("duplicates kept in order")
        << QByteArray("GET / HTTP/1.1\r\nOrigin: http://a\r\nHost: h\r\norigin: http://b\r\n\r\n") << cap
        << Status::complete << Error::none << QByteArray("GET|/|HTTP/1.1")
        << Fields{{"origin", "http://a"}, {"host", "h"}, {"origin", "http://b"}} << QByteArray();
    QTest::newRow("bare LF inside the head")
        << QByteArray("GET / HTTP/1.1\nHost: x\nAccept: y\r\n\r\n") << cap << Status::complete << Error::none
        << QByteArray("GET|/|HTTP/1.1") << Fields{{"host", "x"}, {"accept", "y"}} << QByteArray();
    // Only CR LF CR LF ends the head. A lone LF ends a line, but LF LF or CR LF LF leaves the
    // reader waiting, as the next rows show.
    QTest::newRow("bare LF blank line is no end")
        << QByteArray("GET / HTTP/1.1\n\nHost: x\r\n\r\n") << cap << Status::complete << Error::none
        << QByteArray("GET|/|HTTP/1.1") << Fields{{"host", "x"}} << QByteArray();
    QTest::newRow("LF only never ends")
        << QByteArray("GET / HTTP/1.1\nHost: x\n\n") << cap << Status::needMore << Error::none << QByteArray()
        << Fields{} << QByteArray("GET / HTTP/1.1\nHost: x\n\n");
    QTest::newRow("CR LF then LF is no end")
        << QByteArray("GET / HTTP/1.1\r\n\n") << cap << Status::needMore << Error::none << QByteArray() << Fields{}
        << QByteArray("GET / HTTP/1.1\r\n\n");
    QTest::newRow("request line trimmed")
        << QByteArray(" GET / HTTP/1.1 \r\n\r\n") << cap << Status::complete << Error::none
        << QByteArray("GET|/|HTTP/1.1") << Fields{} << QByteArray();
    // A field line that starts with a space or a tab is refused outright; it is not joined to the
    // field before it.
    QTest::newRow("folded with a space")
        << QByteArray("GET /ws HTTP/1.1\r\nX-A: 1\r\n Origin: http://evil\r\n\r\n") << cap << Status::error
        << Error::foldedLine << QByteArray() << Fields{} << QByteArray();
    QTest::newRow("folded with a tab")
        << QByteArray("GET / HTTP/1.1\r\nX-A: 1\r\n\tmore\r\n\r\n") << cap << Status::error << Error::foldedLine
        << QByteArray() << Fields{} << QByteArray();

    const QList<std::pair<const char *, QByteArray>> badLines = {
        {"not a request", "HELLO"},
        {"empty line first", "\r\nGET / HTTP/1.1"},
        {"nothing at all", ""},
        {"two spaces", "GET  / HTTP/1.1"},
        {"empty target", "GET  HTTP/1.1"},
        {"no version", "GET /"},
        {"four parts", "GET / x HTTP/1.1"},
        {"tabs", "GET\t/\tHTTP/1.1"},
        {"version 2", "GET / HTTP/2.0"},
        {"version in lower case", "GET / http/1.1"},
    };
    // Each bad line gets a valid field and the closing blank line, so the head does end and only
    // the request line can be at fault.
    for (const auto &[name, line] : badLines)
        QTest::newRow(name) << line + "\r\nHost: x\r\n\r\n" << cap << Status::error << Error::badRequestLine
                            << QByteArray() << Fields{} << QByteArray();

    // The cap counts the whole head, blank line included.
    const QByteArray start = "GET / HTTP/1.1\r\nX-Pad: ";
    // start is 23 bytes, so padded(100) is 23 + 73 'a' + 4 = 100 bytes, exactly the cap, and
    // padded(101) is one byte past it.
    auto padded = [&](qsizetype total) { return start + QByteArray(total - start.size() - 4, 'a') + "\r\n\r\n"; };
    QTest::newRow("head of the cap") << padded(100) << qsizetype(100) << Status::complete << Error::none
                                     << QByteArray("GET|/|HTTP/1.1")
                                     << Fields{{"x-pad", QByteArray(100 - start.size() - 4, 'a')}} << QByteArray();
    QTest::newRow("head one past the cap") << padded(101) << qsizetype(100) << Status::error << Error::tooLarge
                                           << QByteArray() << Fields{} << QByteArray();
    // Without the blank line, 100 bytes under a cap of 100 still wait for more; the next row's
    // 101st byte makes it tooLarge.
    QTest::newRow("unfinished at the cap")
        << start + QByteArray(100 - start.size(), 'a') << qsizetype(100) << Status::needMore << Error::none
        << QByteArray() << Fields{} << start + QByteArray(100 - start.size(), 'a');
    QTest::newRow("unfinished past the cap")
        << start + QByteArray(101 - start.size(), 'a') << qsizetype(100) << Status::error << Error::tooLarge
        << QByteArray() << Fields{} << QByteArray();
    // The head fills the cap exactly and the trailing bytes come after it, so only head bytes
    // count against the cap.
    QTest::newRow("the real cap") << padded(cap) + frames << cap << Status::complete << Error::none
                                  << QByteArray("GET|/|HTTP/1.1")
                                  << Fields{{"x-pad", QByteArray(cap - start.size() - 4, 'a')}} << frames;
    QTest::newRow("past the real cap") << padded(cap + 1) << cap << Status::error << Error::tooLarge
                                       << QByteArray() << Fields{} << QByteArray();
}

void TestHttpHead::verdicts()
{
    QFETCH(QByteArray, input);
    QFETCH(qsizetype, max);
    QFETCH(Status, status);
    QFETCH(Error, error);
    QFETCH(QByteArray, requestLine);
    QFETCH(Fields, fields);
    QFETCH(QByteArray, rest);

    QList<std::pair<QString, QList<QByteArray>>> feeds = {{QStringLiteral("whole"), {input}},
                                                          {QStringLiteral("bytewise"), bytewise(input)}};
    // For an n-byte input this adds n-1 two-piece feeds, n+1 feeds in all with whole and bytewise.
    for (qsizetype cut = 1; cut < input.size(); ++cut)
        feeds.append({QStringLiteral("cut at %1").arg(cut), {input.left(cut), input.mid(cut)}});

    for (const auto &[how, pieces] : feeds) {
        const Verdict v = run(pieces, max);
        const QByteArray where = how.toUtf8();
        QVERIFY2(v.status == status, where);
        QVERIFY2(v.error == error, where);
        QVERIFY2(v.rest == rest, where);
        // Head and size checks apply only to a complete verdict; the other rows check status,
        // error and rest alone.
        if (status != Status::complete)
            continue;
        const RequestHead &h = v.head;
        QVERIFY2(h.method + '|' + h.target + '|' + h.version == requestLine, where);
        QVERIFY2(headText(h.fields) == headText(fields), where + ": " + headText(h.fields));
        // No byte is lost or counted twice at the head's end, wherever the cut falls.
        QVERIFY2(v.headBytes + rest.size() == input.size(), where);
        QVERIFY2(v.headBytes <= max, where);
    }
}

// Each row fixes the byte count at which a bytewise feed must leave needMore.
void TestHttpHead::decidedAtTheByte_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qsizetype>("max");
    QTest::addColumn<qsizetype>("decidedAt");
    const QByteArray head = "GET /ws HTTP/1.1\r\nHost: x\r\n\r\n";
    QTest::newRow("the last byte of the blank line") << head + "\x81\x80" << qsizetype(1024) << head.size();
    // 300 'G' under a cap of 200 never reach an end, so the reader gives up at byte 201 rather
    // than waiting for all 300.
    QTest::newRow("the first byte past the cap")
        << QByteArray(300, 'G') << qsizetype(200) << qsizetype(201);
    // "BAD\r\n\r\n" is 7 bytes. The request line is judged only once the head is whole, not as
    // soon as its first line ends.
    QTest::newRow("a bad request line once the head is whole")
        << QByteArray("BAD\r\n\r\nmore") << qsizetype(1024) << qsizetype(7);
}

void TestHttpHead::decidedAtTheByte()
{
    QFETCH(QByteArray, input);
    QFETCH(qsizetype, max);
    QFETCH(qsizetype, decidedAt);
    // Bytewise only, since only then does decidedAt name a single byte.
    QCOMPARE(run(bytewise(input), max).decidedAt, decidedAt);
}

// After complete, later feeds are neither buffered nor added to rest. After an error, even a valid
// head leaves the reader in error with nothing buffered.
void TestHttpHead::nothingKeptOnceDecided()
{
    RequestHeadReader done;
    QCOMPARE(done.feed("GET / HTTP/1.1\r\n\r\nAB"), Status::complete);
    QCOMPARE(done.feed("CD"), Status::complete);
    // "CD" came after the verdict, so takeRest gives only the bytes that came with the deciding
    // feed.
    QCOMPARE(done.takeRest(), QByteArray("AB"));
    QCOMPARE(done.feed("EF"), Status::complete);
    QCOMPARE(done.buffered(), 0);

    RequestHeadReader refused(16);
    // 17 bytes with no end under a cap of 16 fail at once, and the rejected bytes are not kept.
    QCOMPARE(refused.feed(QByteArray(17, 'x')), Status::error);
    QCOMPARE(refused.buffered(), 0);
    QCOMPARE(refused.feed("GET / HTTP/1.1\r\n\r\n"), Status::error);
    QCOMPARE(refused.error(), Error::tooLarge);
    QCOMPARE(refused.buffered(), 0);
}

void TestHttpHead::lastOfDuplicateFieldsCounts()
{
    RequestHeadReader reader;
    QCOMPARE(reader.feed("GET /style.css?v=1&x=? HTTP/1.1\r\nOrigin: http://a\r\nORIGIN: http://b\r\n\r\n"),
             Status::complete);
    const RequestHead &head = reader.head();
    // Names are stored lower case, so "origin" finds both Origin fields, and value() returns the
    // later one.
    QCOMPARE(head.value("origin"), QByteArray("http://b"));
    // A field that is not present reads as an empty array.
    QCOMPARE(head.value("host"), QByteArray());
    // path() stops at the first '?', while target keeps the whole query, the later '?' included.
    QCOMPARE(head.path(), QByteArray("/style.css"));
    QCOMPARE(head.target, QByteArray("/style.css?v=1&x=?"));
}

// Runs without a GUI application, since the reader needs no widgets.
QTEST_GUILESS_MAIN(TestHttpHead)
#include "tst_http_head.moc"
