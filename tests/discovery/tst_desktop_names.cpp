// Desktops that answer discovery with the same name, or with a name meant to
// mislead, as the phone lists them: two fake desktops on loopback addresses
// 127.0.0.1 and 127.0.0.2 answer the phone's real discovery service.
#include "phone/server_discovery_service.h"
#include "test_helpers.h"
#include "ui/phone/connection_cards.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkDatagram>
#include <QTextDocumentFragment>
#include <QUdpSocket>
#include <QtTest>

using namespace tw;
using namespace tw::test;

namespace {

// Answers every probe with the given name.
struct FakeResponder {
    // One socket both receives probes and sends replies, so each reply leaves from the loopback
    // address and port the probe was sent to.
    QUdpSocket socket;
    bool bound = false;
    FakeResponder(const QString &address, quint16 port, const QString &name)
    {
        // Binding fails if that address and port are taken, leaving bound false; the test checks
        // both responders before it starts probing.
        bound = socket.bind(QHostAddress(address), port);
        // The lambda captures this, so the responder must stay where it was built for as long as
        // its socket can signal.
        QObject::connect(&socket, &QUdpSocket::readyRead, &socket, [this, name] {
            while (socket.hasPendingDatagrams()) {
                const QNetworkDatagram probe = socket.receiveDatagram();
                // Any datagram other than the exact probe text is dropped without a reply.
                if (probe.data() != "TW_DISCOVER")
                    continue;
                // Both responders send identical replies apart from the name they were given, so
                // only the sender address can tell the two desktops apart.
                const QJsonObject reply{{"name", name}, {"platform", "linux"}, {"port", 52001},
                                        {"version", "1"}, {"running", true}};
                // The reply is the prefix TW_SERVER: followed by compact JSON, sent back to the
                // probe's own address and port.
                socket.writeDatagram("TW_SERVER:" + QJsonDocument(reply).toJson(QJsonDocument::Compact),
                                     probe.senderAddress(), quint16(probe.senderPort()));
            }
        });
    }
};

} // namespace

class TestDesktopNames : public QObject {
    Q_OBJECT
private slots:
    void sameNameToldApartByAddress_data()
    {
        // name is what the desktop sends; shown is what its tile must display.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "studio" << "studio";
        // Markup must come through as literal text, not as bold type or an image.
        QTest::newRow("markup") << "<b>studio</b><img src=x>" << "<b>studio</b><img src=x>";
        // A right-to-left override is shown as a visible tag, so it cannot reverse the text that
        // follows it.
        QTest::newRow("override") << QString(QChar(0x202E)) + "oiduts" << "[RLO]oiduts";
        // The line break is shown as the visible line feed symbol, so a name cannot push a fake
        // address onto a line of its own.
        QTest::newRow("line break with an address") << "studio\n127.0.0.1" << QString("studio") + QChar(0x240A) + "127.0.0.1";
    }
    void sameNameToldApartByAddress()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        // Both responders share this one port and differ only in their loopback address.
        const quint16 port = freePort();
        FakeResponder first(QStringLiteral("127.0.0.1"), port, name);
        FakeResponder second(QStringLiteral("127.0.0.2"), port, name);
        QVERIFY(first.bound && second.bound);

        ServerDiscoveryService::Options o;
        o.probePort = port;
        o.interfaceAddresses = [](QString *) { return std::optional<QList<QHostAddress>>(QList<QHostAddress>{}); };
        o.limitedBroadcast = QStringLiteral("127.0.0.1");
        o.bindAddress = QHostAddress::LocalHost;
        ServerDiscoveryService discovery(o);
        discovery.start();
        // The second responder can be reached only through the known-server list.
        discovery.applyKnownServers({QStringLiteral("127.0.0.2")});
        // Waits up to 10 seconds for both desktops; getting two entries with one name shows they
        // are kept apart by address.
        QTRY_COMPARE_WITH_TIMEOUT(discovery.servers().size(), qsizetype(2), 10000);

        ServerGrid grid(nullptr);
        grid.resize(380, 400);
        grid.setServers(discovery.servers());
        // One tile per server: tiles with the same name are not merged.
        QCOMPARE(grid.tiles().size(), qsizetype(2));
        QStringList addresses;
        QStringList accessible;
        for (ServerTile *tile : grid.tiles()) {
            QCOMPARE(tile->nameLine(), shown);
            // Each tile is marked as sharing its name with another.
            QVERIFY(tile->nameShared());
            QCOMPARE(tile->addressLine(), tile->server().address);
            // Screen readers hear the address too, so the two tiles differ when read aloud as well
            // as on screen.
            QVERIFY(tile->accessibleName().contains(tile->server().address));
            // the tool tip is markup made from plain text: the name reads as it is
            QVERIFY(QTextDocumentFragment::fromHtml(tile->toolTip()).toPlainText().contains(shown));
            addresses << tile->server().address;
            accessible << tile->accessibleName();
        }
        addresses.sort();
        QCOMPARE(addresses, (QStringList{"127.0.0.1", "127.0.0.2"}));
        // The two names read aloud must differ.
        QVERIFY(accessible[0] != accessible[1]);

        // a desktop of another name is not marked
        QList<DiscoveredServer> mixed = discovery.servers();
        // Once one desktop is renamed, each name occurs only once, so neither tile may be marked.
        mixed[1].name = QStringLiteral("other");
        grid.setServers(mixed);
        for (ServerTile *tile : grid.tiles())
            QVERIFY(!tile->nameShared());
    }
};

QTEST_MAIN(TestDesktopNames)
#include "tst_desktop_names.moc"
