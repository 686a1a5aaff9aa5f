// Key pairs, the pairing code, sealed datagrams and the version-2 control
// messages: what each side computes must agree, and nothing altered, replayed
// or made up may pass.

#include "log_capture.h"
#include "platform/preferences_store.h"
#include "protocol/secure_control.h"
#include "security/identity.h"
#include "security/pairing.h"
#include "security/sealed_datagram.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>

using namespace tw;

class KeysAndSeals : public QObject {
    Q_OBJECT
private slots:
    void identityIsMadeOnceAndKept();
    void identityFileIsTheOwnersAlone();
    void damagedIdentityIsReplaced();
    void pairingCodeAgreesAndDependsOnEveryInput();
    void commitmentBindsTheNonce();
    void sealedDatagramOpensOnce();
    void alteredDatagramsDoNotOpen_data();
    void alteredDatagramsDoNotOpen();
    void replayWindowAcceptsReorderingOnly();
    void controlMessagesRoundTrip();
    void malformedControlLines_data();
    void malformedControlLines();
    void lineReaderJoinsPiecesAndStopsOnError();
};

void KeysAndSeals::identityIsMadeOnceAndKept()
{
    test::LogCapture log;
    MemoryPreferencesStore store;
    const std::optional<Identity> first = Identity::loadOrCreate(&store, QStringLiteral("desk"));
    QVERIFY(first);
    QCOMPARE(first->keyId().size(), 32);
    QVERIFY(!first->privateKey().isNull());
    QCOMPARE(publicKeyId(first->certificate()), first->keyId());
    const std::optional<Identity> again = Identity::loadOrCreate(&store, QStringLiteral("desk"));
    QVERIFY(again);
    QCOMPARE(again->keyId(), first->keyId());

    MemoryPreferencesStore other;
    QVERIFY(Identity::loadOrCreate(&other, QStringLiteral("desk"))->keyId() != first->keyId());
    // The private key is never logged.
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QLatin1String("PRIVATE")), qPrintable(line));

    MemoryPreferencesStore failing;
    failing.setFailing(true);
    QString error;
    QVERIFY(!Identity::loadOrCreate(&failing, QString(), &error));
    QVERIFY(!error.isEmpty());
}

void KeysAndSeals::identityFileIsTheOwnersAlone()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("phone.conf"));
    QByteArray keyId;
    {
        SettingsPreferencesStore store(path);
        keyId = Identity::loadOrCreate(&store, QStringLiteral("phone"))->keyId();
    }
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
    QCOMPARE(info.st_mode & 0777, 0600u);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("PRIVATE KEY"));
    SettingsPreferencesStore reread(path);
    QCOMPARE(Identity::loadOrCreate(&reread, QStringLiteral("phone"))->keyId(), keyId);
}

void KeysAndSeals::damagedIdentityIsReplaced()
{
    test::LogCapture log;
    MemoryPreferencesStore store;
    store.setValue(Identity::privateKeyPreference, QByteArray("-----BEGIN PRIVATE KEY-----\nnonsense\n"));
    store.setValue(Identity::certificatePreference, QByteArray("nonsense"));
    const std::optional<Identity> id = Identity::loadOrCreate(&store, QString());
    QVERIFY(id);
    QCOMPARE(id->keyId().size(), 32);
    QVERIFY(log.contains(QStringLiteral("unreadable")));
    QCOMPARE(Identity::loadOrCreate(&store, QString())->keyId(), id->keyId());
}

void KeysAndSeals::pairingCodeAgreesAndDependsOnEveryInput()
{
    const Identity desk = Identity::generate(QStringLiteral("desk"));
    const Identity phone = Identity::generate(QStringLiteral("phone"));
    const QByteArray dn = pairing::newNonce();
    const QByteArray pn = pairing::newNonce();
    const QString code = pairing::code(desk.keyId(), phone.keyId(), dn, pn);
    QVERIFY(QRegularExpression(QStringLiteral("^[0-9]{6}$")).match(code).hasMatch());
    // The two sides compute it from the same four values.
    QCOMPARE(pairing::code(QByteArray(desk.keyId()), QByteArray(phone.keyId()), QByteArray(dn), QByteArray(pn)), code);
    // Any other key or nonce, or the two keys swapped, gives another code
    // (one chance in a million of a clash per row; the rows are fixed).
    const Identity stranger = Identity::generate(QStringLiteral("stranger"));
    QVERIFY(pairing::code(desk.keyId(), stranger.keyId(), dn, pn) != code);
    QVERIFY(pairing::code(stranger.keyId(), phone.keyId(), dn, pn) != code);
    QVERIFY(pairing::code(phone.keyId(), desk.keyId(), dn, pn) != code);
    QVERIFY(pairing::code(desk.keyId(), phone.keyId(), pn, dn) != code);
    QVERIFY(pairing::code(desk.keyId(), phone.keyId(), pairing::newNonce(), pn) != code);
}

void KeysAndSeals::commitmentBindsTheNonce()
{
    const QByteArray nonce = pairing::newNonce();
    const QByteArray committed = pairing::commitment(nonce);
    QVERIFY(pairing::keepsCommitment(committed, nonce));
    QByteArray other = nonce;
    other[5] = char(other[5] ^ 1);
    QVERIFY(!pairing::keepsCommitment(committed, other));
    QVERIFY(!pairing::keepsCommitment(committed, nonce.left(31)));
    QVERIFY(!pairing::keepsCommitment(QByteArray(32, '\0'), nonce));
}

void KeysAndSeals::sealedDatagramOpensOnce()
{
    const QByteArray key = sealed::newSessionKey();
    sealed::Sealer sealer(key);
    sealed::Opener opener(key);
    const QByteArray event = R"({"t":"m","dx":3,"dy":-4})";
    const QByteArray datagram = sealer.seal(event);
    QCOMPARE(datagram.size(), sealed::headerBytes + event.size() + sealed::tagBytes);
    QVERIFY(!datagram.contains(event));
    QByteArray plain;
    QCOMPARE(opener.open(datagram, &plain), sealed::OpenResult::opened);
    QCOMPARE(plain, event);
    QCOMPARE(opener.open(datagram, &plain), sealed::OpenResult::replayed);
    // Another session's key opens nothing of this one.
    sealed::Opener otherSession(sealed::newSessionKey());
    QCOMPARE(otherSession.open(sealer.seal(event), &plain), sealed::OpenResult::forged);
}

void KeysAndSeals::alteredDatagramsDoNotOpen_data()
{
    QTest::addColumn<int>("byte");   // which byte is flipped; -1 none
    QTest::addColumn<int>("cut");    // bytes cut from the end
    QTest::addColumn<QByteArray>("replacement"); // sent instead, when set
    QTest::addColumn<int>("expected");
    using R = sealed::OpenResult;
    QTest::newRow("marker") << 0 << 0 << QByteArray() << int(R::notSealed);
    QTest::newRow("counter") << 8 << 0 << QByteArray() << int(R::forged);
    QTest::newRow("ciphertext") << 12 << 0 << QByteArray() << int(R::forged);
    QTest::newRow("tag") << -2 << 0 << QByteArray() << int(R::forged);
    QTest::newRow("tag cut") << -1 << 1 << QByteArray() << int(R::forged);
    QTest::newRow("header only") << -1 << 100 << QByteArray() << int(R::notSealed);
    QTest::newRow("plain json") << -1 << 0 << QByteArray(R"({"t":"m","dx":300,"dy":0})") << int(R::notSealed);
    QTest::newRow("counter zero") << -1 << 0 << (QByteArray(1, sealed::marker) + QByteArray(8 + 40, '\0'))
                                  << int(R::forged);
    QTest::newRow("empty") << -1 << 0 << QByteArray(1, sealed::marker).left(0) << int(R::notSealed);
}

void KeysAndSeals::alteredDatagramsDoNotOpen()
{
    QFETCH(int, byte);
    QFETCH(int, cut);
    QFETCH(QByteArray, replacement);
    QFETCH(int, expected);
    const QByteArray key = sealed::newSessionKey();
    sealed::Sealer sealer(key);
    sealed::Opener opener(key);
    QByteArray datagram = sealer.seal(R"({"t":"k","key":"a"})");
    if (byte != -1) {
        const int at = byte >= 0 ? byte : int(datagram.size()) + byte;
        datagram[at] = char(datagram[at] ^ 0x01);
    }
    datagram.chop(std::min<qsizetype>(cut, datagram.size() - 1));
    if (QTest::currentDataTag() == QLatin1String("plain json") || !replacement.isNull())
        datagram = replacement;
    QByteArray plain;
    QCOMPARE(int(opener.open(datagram, &plain)), expected);
    QVERIFY(plain.isEmpty());
    // The session goes on: the next genuine datagram opens.
    QCOMPARE(opener.open(sealer.seal("{}"), &plain), sealed::OpenResult::opened);
}

void KeysAndSeals::replayWindowAcceptsReorderingOnly()
{
    const QByteArray key = sealed::newSessionKey();
    sealed::Sealer sealer(key);
    sealed::Opener opener(key);
    QList<QByteArray> sent;
    for (int i = 0; i < 600; ++i)
        sent << sealer.seal(QByteArray::number(i));
    QByteArray plain;
    // Out of order within the window: each opens exactly once.
    for (int i : {10, 3, 7, 1, 2, 4, 5, 6, 8, 9, 0}) {
        QCOMPARE(opener.open(sent[i], &plain), sealed::OpenResult::opened);
        QCOMPARE(plain, QByteArray::number(i));
    }
    for (int i = 0; i <= 10; ++i)
        QCOMPARE(opener.open(sent[i], &plain), sealed::OpenResult::replayed);
    // A jump ahead: what is now further behind than the window is refused
    // even though it never arrived; what is inside still opens.
    QCOMPARE(opener.open(sent[500], &plain), sealed::OpenResult::opened);
    QCOMPARE(opener.open(sent[500 - sealed::replayWindow], &plain), sealed::OpenResult::replayed);
    QCOMPARE(opener.open(sent[500 - sealed::replayWindow + 1], &plain), sealed::OpenResult::opened);
    QCOMPARE(opener.open(sent[499], &plain), sealed::OpenResult::opened);
    QCOMPARE(opener.open(sent[499], &plain), sealed::OpenResult::replayed);
    QCOMPARE(opener.open(sent[599], &plain), sealed::OpenResult::opened);
    QCOMPARE(opener.open(sent[501], &plain), sealed::OpenResult::opened);
}

void KeysAndSeals::controlMessagesRoundTrip()
{
    const QByteArray nonce = pairing::newNonce();
    const QList<secure::Message> messages = {
        secure::Hello{QStringLiteral("Pixel 8 — Ana"), true, pairing::commitment(nonce)},
        secure::Ok{QStringLiteral("workstation"), sealed::newSessionKey()},
        secure::Pair{pairing::newNonce()},
        secure::Reveal{nonce},
        secure::Denied{},
        secure::Bye{},
    };
    QByteArray stream;
    for (const secure::Message &m : messages)
        stream += secure::encode(m);
    // Fed one byte at a time, the same messages come out in order.
    secure::LineReader reader;
    QList<secure::Message> read;
    for (char c : stream) {
        reader.feed(QByteArray(1, c));
        secure::Message m;
        QString error;
        while (reader.next(&m, &error) == secure::LineReader::Status::message)
            read << m;
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    QCOMPARE(read.size(), messages.size());
    const auto &hello = std::get<secure::Hello>(read[0]);
    QCOMPARE(hello.name, QStringLiteral("Pixel 8 — Ana"));
    QVERIFY(hello.pinned);
    QVERIFY(pairing::keepsCommitment(hello.commitment, std::get<secure::Reveal>(read[3]).nonce));
    QCOMPARE(std::get<secure::Ok>(read[1]).sessionKey, std::get<secure::Ok>(messages[1]).sessionKey);
    QCOMPARE(std::get<secure::Pair>(read[2]).nonce, std::get<secure::Pair>(messages[2]).nonce);
    QVERIFY(std::holds_alternative<secure::Denied>(read[4]));
    QVERIFY(std::holds_alternative<secure::Bye>(read[5]));
}

void KeysAndSeals::malformedControlLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("reason");
    const QByteArray n32 = QByteArray(32, 'x').toBase64();
    QTest::newRow("not json") << QByteArray("TW_HELLO:2") << "not a JSON object";
    QTest::newRow("not utf-8") << QByteArray("{\"t\":\"bye\xff\"}") << "not UTF-8";
    QTest::newRow("array") << QByteArray("[1]") << "not a JSON object";
    QTest::newRow("no t") << QByteArray("{}") << "no \"t\"";
    QTest::newRow("unknown t") << QByteArray(R"({"t":"hug"})") << "unknown \"t\"";
    QTest::newRow("hello v1") << QByteArray(R"({"t":"hello","v":1,"name":"p","commit":")" + n32 + "\"}")
                              << "another version";
    QTest::newRow("short commit") << QByteArray(R"({"t":"hello","v":2,"name":"p","commit":"AAAA"})")
                                  << "not 32 bytes";
    QTest::newRow("bad base64") << QByteArray(R"({"t":"pair","nonce":"!!!!"})") << "not 32 bytes";
    QTest::newRow("key missing") << QByteArray(R"({"t":"ok","name":"d"})") << "\"key\" missing";
    QTest::newRow("name with newline") << QByteArray(R"({"t":"hello","v":2,"name":"a\nb","commit":")" + n32 + "\"}")
                                       << "control characters";
    QTest::newRow("name too long") << QByteArray(R"({"t":"ok","name":")" + QByteArray(65, 'n') + R"(","key":")" + n32
                                                 + "\"}")
                                   << "longer than 64";
}

void KeysAndSeals::malformedControlLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, reason);
    QString error;
    QVERIFY(!secure::decodeLine(line, &error));
    QVERIFY2(error.contains(reason), qPrintable(error));
}

void KeysAndSeals::lineReaderJoinsPiecesAndStopsOnError()
{
    secure::LineReader reader;
    secure::Message m;
    QString error;
    // A line that never ends is refused once it passes the limit.
    reader.feed(QByteArray(secure::maxLineBytes, 'a'));
    QCOMPARE(reader.next(&m, &error), secure::LineReader::Status::needMore);
    reader.feed("aa");
    QCOMPARE(reader.next(&m, &error), secure::LineReader::Status::error);
    QVERIFY(error.contains(QLatin1String("longer")));
    // And stays failed: nothing after a broken line is trusted.
    reader.feed("\n" + secure::encode(secure::Bye{}));
    QCOMPARE(reader.next(&m, &error), secure::LineReader::Status::error);

    secure::LineReader second;
    second.feed(secure::encode(secure::Denied{}) + "{\"t\":\"by");
    QCOMPARE(second.next(&m, &error), secure::LineReader::Status::message);
    QVERIFY(std::holds_alternative<secure::Denied>(m));
    QCOMPARE(second.next(&m, &error), secure::LineReader::Status::needMore);
    second.feed("e\"}\n");
    QCOMPARE(second.next(&m, &error), secure::LineReader::Status::message);
    QVERIFY(std::holds_alternative<secure::Bye>(m));
}

QTEST_GUILESS_MAIN(KeysAndSeals)
#include "tst_keys_and_seals.moc"
