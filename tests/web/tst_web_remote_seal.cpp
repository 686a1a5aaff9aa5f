// The web remote's seal, the desktop's end against the page's: the page's own
// seal.js with Debian's tweetnacl, run by node, derives the same key from the
// same code and nonces, opens what the desktop sealed and seals what the
// desktop opens, in order only. Then the desktop's end alone: a replayed,
// reordered, forged or cut message does not open and costs no counter, and
// only well-formed hellos are taken.
#include "desktop/web_remote/web_remote_seal.h"
#include "test_helpers.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace tw;

namespace {

// Reads the inputs as JSON on stdin; writes what the page makes of them.
const char *kPageScript = R"JS(
const nacl = require(process.argv[1]);
globalThis.nacl = nacl;
require(process.argv[2]);
const S = globalThis.TarnwickSeal;
const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (h) => new Uint8Array(Buffer.from(h, 'hex'));
let input = '';
process.stdin.on('data', (d) => { input += d; });
process.stdin.on('end', () => {
  const i = JSON.parse(input);
  const desktopNonce = S.parseHello(i.desktopHello);
  const key = S.deriveKey(nacl, i.code, unhex(i.pageNonce), desktopNonce);
  const link = new S.Link(nacl, key);
  const out = {
    key: hex(key),
    pageHello: S.helloText(unhex(i.pageNonce)),
    desktopNonce: hex(desktopNonce),
    sealed: i.messages.map((m) => hex(link.seal(m))),
    opened: i.desktopBoxes.map((b) => link.open(unhex(b))),
  };
  // Once read, the desktop's first message does not open again.
  out.replayed = i.desktopBoxes.length ? link.open(unhex(i.desktopBoxes[0])) : 'none';
  process.stdout.write(JSON.stringify(out));
});
)JS";

// Deterministic filler bytes, so a row sees the same nonces on every run: byte i is (i*37 +
// seed*101 + 11) & 0xff. For example, pattern(3, 1) gives 112, 149, 186, and another seed gives
// another array of the same size.
QByteArray pattern(int size, int seed)
{
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i)
        out[i] = char((i * 37 + seed * 101 + 11) & 0xff);
    return out;
}

} // namespace

class TestWebRemoteSeal : public QObject {
    Q_OBJECT
private slots:
    void pageAndDesktopAgree_data();
    void pageAndDesktopAgree();
    void onlyTheNextMessageOpens();
    void directionsAndKeysAreApart();
    void boxNonceLayout();
    void hellos_data();
    void hellos();
};

void TestWebRemoteSeal::pageAndDesktopAgree_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QByteArray>("pageNonce");
    QTest::addColumn<QByteArray>("desktopNonce");
    QTest::addColumn<QStringList>("messages");
    // A fixed page nonce meets a fresh random desktop nonce. The messages include an empty one and
    // multi-byte UTF-8, so box sizes are checked against UTF-8 byte counts, not characters.
    QTest::newRow("a code and the page's messages")
        << QStringLiteral("q3v0Xw-ZcJ_8dN1sKp2aLg") << pattern(32, 1) << webseal::newHelloNonce()
        << QStringList{QStringLiteral("hello"), QStringLiteral("z 400 800"), QStringLiteral("s 0 12.5 40"),
                       QStringLiteral("t Hi! é\n\U0001F600"), QString(), QStringLiteral("b left")};
    // The 24- and 64-byte nonces are the shortest and longest parseHello takes (see hellos_data).
    // The 256 'ü' become 512 bytes of UTF-8 after "t ".
    QTest::newRow("shortest and longest nonces")
        << QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA") << pattern(24, 2) << pattern(64, 3)
        << QStringList{QStringLiteral("hello"), QStringLiteral("t ") + QString(256, u'ü')};
    // 300 messages carry each counter from 0 to 299. A counter kept in one byte would wrap at 256,
    // and then both ends would disagree.
    QTest::newRow("random nonces, many messages")
        << QStringLiteral("Zm9vYmFyYmF6cXV4cXV1eA") << webseal::newHelloNonce() << webseal::newHelloNonce() << [] {
               QStringList many;
               for (int i = 0; i < 300; ++i) // past one counter byte
                   many << QStringLiteral("m 0 %1 %2").arg(i).arg(i * 2);
               return many;
           }();
}

void TestWebRemoteSeal::pageAndDesktopAgree()
{
    QFETCH(QString, code);
    QFETCH(QByteArray, pageNonce);
    QFETCH(QByteArray, desktopNonce);
    QFETCH(QStringList, messages);
    const QString node = test::requireProgram(QStringLiteral("node"));
    // TW_TWEETNACL_JS and TW_SEAL_JS are handed to the script as process.argv[1] and argv[2]. With
    // "node -e", the first extra argument lands at argv[1].
    QVERIFY2(QFile::exists(QStringLiteral(TW_TWEETNACL_JS)), "node-tweetnacl is not installed");

    // The desktop derives its key first. The page must reach the same bytes from the same code and
    // nonces, which is compared in hex once node has exited.
    const QByteArray key = webseal::deriveKey(code.toUtf8(), pageNonce, desktopNonce);
    QCOMPARE(key.size(), webseal::keyBytes);
    // Every box is sealed before node starts, with counters 0, 1, 2 and so on, so the page must
    // open them in that order.
    webseal::Stream toPage(key, webseal::Direction::fromDesktop);
    QJsonArray desktopBoxes;
    for (const QString &m : messages)
        desktopBoxes.append(QString::fromLatin1(toPage.seal(m.toUtf8()).toHex()));

    QProcess page;
    page.start(node, {QStringLiteral("-e"), QString::fromUtf8(kPageScript), QStringLiteral(TW_TWEETNACL_JS),
                      QStringLiteral(TW_SEAL_JS)});
    QVERIFY2(page.waitForStarted(10000), qPrintable(page.errorString()));
    // The desktop nonce reaches the page only as hello text, so the page's parseHello is exercised
    // too. The page nonce goes as raw hex and comes back inside pageHello.
    page.write(QJsonDocument(QJsonObject{
                                 {"code", code},
                                 {"pageNonce", QString::fromLatin1(pageNonce.toHex())},
                                 {"desktopHello", QString::fromLatin1(webseal::helloText(desktopNonce))},
                                 {"messages", QJsonArray::fromStringList(messages)},
                                 {"desktopBoxes", desktopBoxes},
                             })
                   .toJson(QJsonDocument::Compact));
    // Closing stdin fires the script's 'end' handler. Without it node would wait for more input
    // until waitForFinished times out.
    page.closeWriteChannel();
    QVERIFY(page.waitForFinished(60000));
    const QByteArray err = page.readAllStandardError();
    // Standard error becomes the failure message, so an error thrown inside seal.js or tweetnacl
    // shows in the test output.
    QVERIFY2(page.exitCode() == 0, err.constData());
    const QJsonObject out = QJsonDocument::fromJson(page.readAllStandardOutput()).object();

    QCOMPARE(out.value("key").toString().toLatin1(), key.toHex());
    QCOMPARE(out.value("pageHello").toString().toLatin1(), webseal::helloText(pageNonce));
    QCOMPARE(out.value("desktopNonce").toString().toLatin1(), desktopNonce.toHex());
    // What the page sealed opens here, in order, each once.
    const QJsonArray sealed = out.value("sealed").toArray();
    QCOMPARE(sealed.size(), messages.size());
    webseal::Stream fromPage(key, webseal::Direction::fromPage);
    for (int i = 0; i < messages.size(); ++i) {
        const QByteArray box = QByteArray::fromHex(sealed.at(i).toString().toLatin1());
        // A box is exactly the message plus macBytes, with no nonce on the wire because the
        // counter is implied by order. "hello" therefore gives 5 + macBytes bytes, and the empty
        // message gives macBytes.
        QCOMPARE(box.size(), messages.at(i).toUtf8().size() + webseal::macBytes);
        QCOMPARE(fromPage.open(box), std::optional<QByteArray>(messages.at(i).toUtf8()));
        // By now the counter waits for 1, so box 0 must fail. That failure must not stop box 1
        // from opening in the next round.
        if (i == 0)
            QCOMPARE(fromPage.open(box), std::nullopt);
    }
    // What the desktop sealed opens on the page.
    QStringList opened;
    // A null from link.open becomes a marker text, so the list comparison shows which message
    // failed on the page.
    for (const QJsonValue &v : out.value("opened").toArray())
        opened << (v.isNull() ? QStringLiteral("(did not open)") : v.toString());
    QCOMPARE(opened, messages);
    // The script opened the first desktop box a second time after the whole run; that open must
    // give null.
    QVERIFY(out.value("replayed").isNull());
}

void TestWebRemoteSeal::onlyTheNextMessageOpens()
{
    // Two streams with one key and one direction act as the two ends of that direction. Each
    // counter() counts the boxes sealed or opened so far.
    const QByteArray key = webseal::deriveKey("code", pattern(32, 4), pattern(32, 5));
    webseal::Stream sealer(key, webseal::Direction::fromPage);
    webseal::Stream opener(key, webseal::Direction::fromPage);
    const QByteArray first = sealer.seal("b left");
    const QByteArray second = sealer.seal("b right");
    const QByteArray third = sealer.seal("b middle");
    QCOMPARE(sealer.counter(), quint64(3));
    // Out of order: refused, and the counter waits for the right one.
    QCOMPARE(opener.open(second), std::nullopt);
    QCOMPARE(opener.counter(), quint64(0));
    // A single flipped bit in one byte must make the box fail to open.
    QByteArray forged = first;
    forged[webseal::macBytes] = char(forged.at(webseal::macBytes) ^ 0x20);
    QCOMPARE(opener.open(forged), std::nullopt);
    // A box shorter than macBytes, one missing its last byte and an empty one all fail. None of
    // the five failures moves the counter from 0.
    QCOMPARE(opener.open(first.left(webseal::macBytes - 1)), std::nullopt);
    QCOMPARE(opener.open(first.left(first.size() - 1)), std::nullopt);
    QCOMPARE(opener.open({}), std::nullopt);
    QCOMPARE(opener.counter(), quint64(0));
    QCOMPARE(opener.open(first), std::optional<QByteArray>("b left"));
    QCOMPARE(opener.open(first), std::nullopt); // replayed
    QCOMPARE(opener.open(second), std::optional<QByteArray>("b right"));
    QCOMPARE(opener.open(third), std::optional<QByteArray>("b middle"));
    QCOMPARE(opener.counter(), quint64(3));
    // The text is hidden: the box holds nothing of it.
    QVERIFY(!first.contains("left"));
}

void TestWebRemoteSeal::directionsAndKeysAreApart()
{
    const QByteArray page = pattern(32, 6);
    const QByteArray desktop = pattern(32, 7);
    const QByteArray key = webseal::deriveKey("code", page, desktop);
    // A message the desktop sent cannot be reflected back to it as the page's.
    webseal::Stream toPage(key, webseal::Direction::fromDesktop);
    webseal::Stream fromPage(key, webseal::Direction::fromPage);
    QCOMPARE(fromPage.open(toPage.seal("ok")), std::nullopt);
    // Each of code and nonces changes the key; so does swapping the nonces.
    QVERIFY(webseal::deriveKey("codf", page, desktop) != key);
    QVERIFY(webseal::deriveKey("code", pattern(32, 8), desktop) != key);
    QVERIFY(webseal::deriveKey("code", page, pattern(32, 8)) != key);
    QVERIFY(webseal::deriveKey("code", desktop, page) != key);
    QCOMPARE(webseal::deriveKey("code", page, desktop), key);
    // Two fresh hello nonces must differ and be helloNonceBytes long.
    QVERIFY(webseal::newHelloNonce() != webseal::newHelloNonce());
    QCOMPARE(webseal::newHelloNonce().size(), webseal::helloNonceBytes);
}

void TestWebRemoteSeal::boxNonceLayout()
{
    // 48 hex digits make 24 bytes: byte 0 is the direction (01 from the page, 02 from the desktop)
    // and bytes 1 to 15 are zero. Bytes 16 to 23 hold the counter big-endian, as
    // 0x0102030405060708 shows in the second compare.
    QCOMPARE(webseal::boxNonce(webseal::Direction::fromPage, 0).toHex(),
             QByteArray("01") + QByteArray(46, '0'));
    QCOMPARE(webseal::boxNonce(webseal::Direction::fromDesktop, 0x0102030405060708ull).toHex(),
             QByteArray("02") + QByteArray(30, '0') + QByteArray("0102030405060708"));
}

void TestWebRemoteSeal::hellos_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("nonceBytes"); // 0: refused
    // URL-safe alphabet without '=' padding, the form helloText produces: 32 bytes become 43
    // characters.
    const auto b64 = QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals;
    QTest::newRow("32 bytes") << webseal::helloText(pattern(32, 9)) << 32;
    QTest::newRow("24 bytes") << ("h " + pattern(24, 9).toBase64(b64)) << 24;
    QTest::newRow("64 bytes") << ("h " + pattern(64, 9).toBase64(b64)) << 64;
    // 23 and 65 bytes lie one outside each end of the accepted 24..64 range.
    QTest::newRow("23 bytes") << ("h " + pattern(23, 9).toBase64(b64)) << 0;
    QTest::newRow("65 bytes") << ("h " + pattern(65, 9).toBase64(b64)) << 0;
    // Padding, '+' from the standard alphabet, a missing or doubled space and a trailing newline
    // are each refused.
    QTest::newRow("padded") << ("h " + pattern(32, 9).toBase64(QByteArray::Base64UrlEncoding)) << 0;
    QTest::newRow("plain base64") << ("h " + QByteArray(43, '+')) << 0;
    // The last of 43 characters for 32 bytes carries two bits no byte uses. 'B' has value 1, which
    // sets one of them, so this text could not have come from helloText.
    QTest::newRow("other last bits") << ("h " + pattern(32, 9).toBase64(b64).chopped(1) + "B") << 0;
    QTest::newRow("no space") << ("h" + pattern(32, 9).toBase64(b64)) << 0;
    QTest::newRow("two spaces") << ("h  " + pattern(32, 9).toBase64(b64)) << 0;
    QTest::newRow("trailing newline") << (webseal::helloText(pattern(32, 9)) + "\n") << 0;
    // A bare code has no "h " prefix and is no hello.
    QTest::newRow("a code") << QByteArray("q3v0Xw-ZcJ_8dN1sKp2aLg") << 0;
    QTest::newRow("empty") << QByteArray() << 0;
}

void TestWebRemoteSeal::hellos()
{
    QFETCH(QByteArray, text);
    QFETCH(int, nonceBytes);
    // Accepted text must come back byte for byte from helloText, so there is exactly one hello
    // text per nonce.
    const std::optional<QByteArray> nonce = webseal::parseHello(text);
    QCOMPARE(nonce.has_value(), nonceBytes > 0);
    if (nonce) {
        QCOMPARE(nonce->size(), nonceBytes);
        QCOMPARE(webseal::helloText(*nonce), text);
    }
}

QTEST_GUILESS_MAIN(TestWebRemoteSeal)
#include "tst_web_remote_seal.moc"
