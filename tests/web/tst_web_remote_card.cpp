// The server screen's web remote card, offscreen: its QR code reads back as
// the page's address with the code, the address is written under it, and
// "New code" gives another code (and another QR code).
#include "platform/preferences_store.h"
#include "ui/desktop/web_remote_card.h"
#include "desktop/web_remote/web_remote_server.h"
#include "test_helpers.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw;

class TestWebRemoteCard : public QObject {
    Q_OBJECT
private slots:
    void qrCodeReadsBackAsThePage();
    void nothingToScanWithoutAnAddressOrAPort();

private:
    QString decode(WebRemoteCard &card);
    QTemporaryDir m_dir;
};

QString TestWebRemoteCard::decode(WebRemoteCard &card)
{
    const QString zbarimg = test::requireProgram(QStringLiteral("zbarimg"));
    const QString path = m_dir.filePath(QStringLiteral("card.png"));
    card.grab().save(path);
    return test::runProgram(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"), path}).trimmed();
}

void TestWebRemoteCard::qrCodeReadsBackAsThePage()
{
    MemoryPreferencesStore prefs;
    WebRemoteServer::Options o;
    o.port = 0;
    o.bindAddress = QHostAddress::LocalHost;
    o.preferences = &prefs;
    o.dispatchEvent = [](const MouseEvent &) {};
    WebRemoteServer server(o);
    QVERIFY(server.start());
    WebRemoteCard card(server);
    card.resize(480, 260);
    card.setHost(QStringLiteral("192.168.1.23"));

    const QString url = QStringLiteral("http://192.168.1.23:%1/#%2").arg(server.port()).arg(server.code());
    QCOMPARE(card.url(), url);
    QCOMPARE(decode(card), url);
    QCOMPARE(card.addressLabel()->text(), QStringLiteral("http://192.168.1.23:%1").arg(server.port()));
    // The address shown never carries the code.
    QVERIFY(!card.addressLabel()->text().contains(server.code()));
    card.grab().save(QStringLiteral(TW_BIN_DIR "/../web-shots/card_offscreen.png"));

    const QString old = server.code();
    card.newCodeButton()->click();
    QVERIFY(server.code() != old);
    QCOMPARE(decode(card), QStringLiteral("http://192.168.1.23:%1/#%2").arg(server.port()).arg(server.code()));
}

void TestWebRemoteCard::nothingToScanWithoutAnAddressOrAPort()
{
    MemoryPreferencesStore prefs;
    WebRemoteServer::Options o;
    o.port = 0;
    o.preferences = &prefs;
    o.dispatchEvent = [](const MouseEvent &) {};
    WebRemoteServer server(o);
    WebRemoteCard card(server);
    card.setHost(QStringLiteral("10.0.0.5"));
    // Not listening: no code to scan, no button.
    QVERIFY(card.url().isEmpty());
    QVERIFY(card.qrLabel()->isHidden());
    QVERIFY(card.newCodeButton()->isHidden());
    QVERIFY(server.start());
    QVERIFY(!card.qrLabel()->isHidden());
    // No network address yet: a phone could not reach 0.0.0.0.
    card.setHost(QStringLiteral("0.0.0.0"));
    QVERIFY(card.url().isEmpty());
    QVERIFY(card.qrLabel()->isHidden());
}

QTEST_MAIN(TestWebRemoteCard)
#include "tst_web_remote_card.moc"
