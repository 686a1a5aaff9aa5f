// The discovery wire format on both sides, the reply record, and the phone's
// address arithmetic (broadcast targets, sweep hosts, status text).
#include "models/discovered_server.h"
#include "protocol/discovery.h"
#include "phone/server_discovery_service.h"

#include <QJsonDocument>
#include <QtTest>

using namespace tw;

class TestDiscoveryProtocol : public QObject {
    Q_OBJECT

private slots:
    // The probe must match byte for byte. A trailing LF, CRLF or NUL, a change of case, an extra
    // or leading byte, or a truncation each make it a non-probe, so a sender must not add a line
    // terminator.
    void probeMatching_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("isProbe");
        QTest::newRow("exact") << QByteArray("TW_DISCOVER") << true;
        QTest::newRow("line feed") << QByteArray("TW_DISCOVER\n") << false;
        QTest::newRow("crlf") << QByteArray("TW_DISCOVER\r\n") << false;
        QTest::newRow("lower case") << QByteArray("tw_discover") << false;
        QTest::newRow("extra byte") << QByteArray("TW_DISCOVERX") << false;
        // The explicit length 12 is needed here. The const char* constructor stops at the NUL,
        // which would make this row the same as "exact" and leave the trailing-NUL case untested.
        QTest::newRow("trailing nul") << QByteArray("TW_DISCOVER\0", 12) << false;
        QTest::newRow("leading space") << QByteArray(" TW_DISCOVER") << false;
        QTest::newRow("short") << QByteArray("TW_DISCOVE") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // A reply datagram starts with a different prefix and must never be taken for a probe.
        QTest::newRow("reply") << QByteArray("TW_SERVER:{}") << false;
    }
    void probeMatching()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, isProbe);
        QCOMPARE(discovery::isProbe(payload), isProbe);
        // Pins the probe constant to the 11 bytes of its text, with no terminator or NUL counted
        // in.
        QCOMPARE(discovery::probe.size(), 11);
    }

    void replyText_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("running");
        QTest::addColumn<QByteArray>("expected");
        // The expected bytes fix compact JSON and the key order name, platform, port, version,
        // running. The comparison is exact, so reordering keys or adding whitespace in the encoder
        // fails this test. Note that version is a string, not a number.
        QTest::newRow("studio") << "studio" << "macos" << true
                                << QByteArray(R"(TW_SERVER:{"name":"studio","platform":"macos","port":52001,"version":"1","running":true})");
        QTest::newRow("not running") << "box" << "linux" << false
                                     << QByteArray(R"(TW_SERVER:{"name":"box","platform":"linux","port":52001,"version":"1","running":false})");
        QTest::newRow("escaped name") << "a\"b\\c" << "linux" << true
                                      << QByteArray("TW_SERVER:{\"name\":\"a\\\"b\\\\c\",\"platform\":\"linux\",\"port\":52001,\"version\":\"1\",\"running\":true}");
        // The non-ASCII row checks that the datagram is UTF-8. The expected bytes are built
        // through fromUtf8(...).toUtf8(), so a Latin-1 encoder would fail here.
        QTest::newRow("utf-8 name") << QString::fromUtf8("Jürgen's PC") << "linux" << true
                                    << QString::fromUtf8(R"(TW_SERVER:{"name":"Jürgen's PC","platform":"linux","port":52001,"version":"1","running":true})").toUtf8();
    }
    void replyText()
    {
        QFETCH(QString, name);
        QFETCH(QString, platform);
        QFETCH(bool, running);
        QFETCH(QByteArray, expected);
        // Every row uses port 52001, the value written into each expected datagram.
        const QByteArray datagram = discovery::replyDatagram(name, platform, 52001, running);
        QCOMPARE(datagram, expected);

        // And the phone reads back what the desktop wrote.
        QJsonObject object;
        // Round trip: whatever replyDatagram writes must parse back as ok and yield a record with
        // the same fields.
        QCOMPARE(discovery::parseReply(datagram, &object), discovery::ReplyParse::ok);
        const auto server = DiscoveredServer::fromJson(object, "10.0.0.7");
        QVERIFY(server);
        QCOMPARE(server->name, name);
        QCOMPARE(server->platform, platform);
        QCOMPARE(server->running, running);
        // The id joins the name and the sender address with "@", so two desktops sharing a name on
        // different addresses still get distinct ids.
        QCOMPARE(server->id, name + "@10.0.0.7");
    }

    void localPlatformIsLinuxHere()
    {
#ifdef Q_OS_LINUX
        QCOMPARE(discovery::localPlatform(), QStringLiteral("linux"));
#else
        QVERIFY(!discovery::localPlatform().isEmpty());
#endif
    }

    // Three outcomes are checked. notReply covers text without the case-sensitive TW_SERVER:
    // prefix. malformed covers a prefix followed by anything but a JSON object, and also the
    // undecodable "garbage bytes" row, which has no prefix. ok covers any object, even an empty
    // one.
    void parseReply_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("result");
        using R = discovery::ReplyParse;
        QTest::newRow("probe") << QByteArray("TW_DISCOVER") << int(R::notReply);
        QTest::newRow("other text") << QByteArray("hello") << int(R::notReply);
        QTest::newRow("lower-case prefix") << QByteArray("tw_server:{}") << int(R::notReply);
        QTest::newRow("garbage bytes") << QByteArray("\xff\xfe\x00", 3) << int(R::malformed);
        QTest::newRow("empty object") << QByteArray("TW_SERVER:{}") << int(R::ok);
        QTest::newRow("bad json") << QByteArray("TW_SERVER:{\"name\":") << int(R::malformed);
        QTest::newRow("nothing after prefix") << QByteArray("TW_SERVER:") << int(R::malformed);
        QTest::newRow("array") << QByteArray("TW_SERVER:[1,2]") << int(R::malformed);
        QTest::newRow("string") << QByteArray("TW_SERVER:\"x\"") << int(R::malformed);
        QTest::newRow("invalid utf-8") << QByteArray("TW_SERVER:{\"name\":\"\xc3\x28\"}") << int(R::malformed);
    }
    void parseReply()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(int, result);
        QJsonObject object;
        QString error;
        QCOMPARE(int(discovery::parseReply(datagram, &object, &error)), result);
        // The error text is filled exactly when the result is malformed. notReply and ok leave it
        // empty, so a caller can ignore stray non-reply datagrams without logging.
        QCOMPARE(error.isEmpty(), result != int(discovery::ReplyParse::malformed));
    }

    // Missing or null fields fall back to defaults: a default name, platform "unknown" and running
    // true. A field that is present with the wrong JSON type rejects the whole record with an
    // error starting "type mismatch".
    void fromJson_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<bool>("running");
        QTest::newRow("full") << QByteArray(R"({"name":"studio","platform":"macos","port":52001,"version":"1","running":false})")
                              << true << "studio@192.0.2.4" << "studio" << "macos" << false;
        QTest::newRow("empty object: defaults") << QByteArray("{}") << true << "null@192.0.2.4" << "Tarnwick" << "unknown" << true;
        QTest::newRow("nulls: defaults") << QByteArray(R"({"name":null,"platform":null,"port":null,"version":null,"running":null})")
                                         << true << "null@192.0.2.4" << "Tarnwick" << "unknown" << true;
        // An empty string counts as present and is kept. Only an absent or null name gets the
        // default.
        QTest::newRow("empty name kept") << QByteArray(R"({"name":""})") << true << "@192.0.2.4" << "" << "unknown" << true;
        QTest::newRow("unknown keys ignored") << QByteArray(R"({"name":"x","extra":[1]})") << true << "x@192.0.2.4" << "x" << "unknown" << true;
        QTest::newRow("running as string") << QByteArray(R"({"running":"true"})") << false << "" << "" << "" << false;
        QTest::newRow("running as number") << QByteArray(R"({"running":1})") << false << "" << "" << "" << false;
        QTest::newRow("port as string") << QByteArray(R"({"port":"52001"})") << false << "" << "" << "" << false;
        // The port must be a whole number. 52001.5 is rejected rather than truncated.
        QTest::newRow("port fractional") << QByteArray(R"({"port":52001.5})") << false << "" << "" << "" << false;
        QTest::newRow("version as number") << QByteArray(R"({"version":1})") << false << "" << "" << "" << false;
        QTest::newRow("name as number") << QByteArray(R"({"name":5})") << false << "" << "" << "" << false;
        QTest::newRow("platform as bool") << QByteArray(R"({"platform":true})") << false << "" << "" << "" << false;
    }
    void fromJson()
    {
        QFETCH(QByteArray, json);
        QFETCH(bool, valid);
        // A fixed timestamp, passed in and expected back unchanged in lastSeen, keeps the
        // comparison exact.
        const QDateTime seen = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000);
        QString error;
        const auto server = DiscoveredServer::fromJson(QJsonDocument::fromJson(json).object(), "192.0.2.4", seen, &error);
        QCOMPARE(server.has_value(), valid);
        if (!valid) {
            QVERIFY(error.startsWith("type mismatch"));
            return;
        }
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, platform);
        QFETCH(bool, running);
        QCOMPARE(server->id, id);
        QCOMPARE(server->name, name);
        QCOMPARE(server->address, QStringLiteral("192.0.2.4"));
        QCOMPARE(server->platform, platform);
        QCOMPARE(server->running, running);
        QCOMPARE(server->lastSeen, seen);
    }

    void ipv4Numbers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<quint32>("number");
        QTest::newRow("plain") << "192.168.1.20" << true << quint32(0xC0A80114);
        QTest::newRow("zeros") << "0.0.0.0" << true << quint32(0);
        QTest::newRow("max") << "255.255.255.255" << true << quint32(0xFFFFFFFF);
        QTest::newRow("leading zeros") << "010.001.000.009" << true << quint32(0x0A010009);
        QTest::newRow("long leading zeros") << "10.0.0.0001" << true << quint32(0x0A000001);
        QTest::newRow("256") << "10.0.0.256" << false << quint32(0);
        QTest::newRow("256 with leading zero") << "10.0.0.0256" << false << quint32(0);
        QTest::newRow("three parts") << "10.0.1" << false << quint32(0);
        QTest::newRow("five parts") << "10.0.0.1.5" << false << quint32(0);
        QTest::newRow("empty part") << "10..0.1" << false << quint32(0);
        QTest::newRow("sign") << "10.0.0.+1" << false << quint32(0);
        QTest::newRow("space") << "10.0.0. 1" << false << quint32(0);
        QTest::newRow("host name") << "studio.local" << false << quint32(0);
        QTest::newRow("ipv6") << "fe80::1" << false << quint32(0);
    }
    void ipv4Numbers()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(quint32, number);
        const auto n = ServerDiscoveryService::ipv4ToNumber(text);
        QCOMPARE(n.has_value(), valid);
        if (valid) {
            QCOMPARE(*n, number);
            QCOMPARE(ServerDiscoveryService::ipv4ToNumber(ServerDiscoveryService::numberToIpv4(*n)), n);
        }
    }

    void targets()
    {
        const QList<QHostAddress> interfaces{QHostAddress("192.168.1.34"), QHostAddress("2001:db8::5"),
                                             QHostAddress("10.20.30.40"), QHostAddress("192.168.1.99")};
        const auto t = ServerDiscoveryService::computeTargets(interfaces, {"192.168.1.20", "studio.local", "192.168.1.7",
                                                                           "10.9.8.7"});
        QCOMPARE(t.broadcastTargets, (QStringList{"192.168.1.255", "10.20.30.255", "255.255.255.255"}));
        // There are two seed networks, 192.168.1 (from .20 and .7) and 10.9.8. That gives 2 × 254
        // = 508 hosts: index 253 ends the first block and index 254 starts the second.
        QCOMPARE(t.sweepHosts.size(), 2 * 254);
        QCOMPARE(t.sweepHosts.first(), QStringLiteral("192.168.1.1"));
        QCOMPARE(t.sweepHosts.at(253), QStringLiteral("192.168.1.254"));
        QCOMPARE(t.sweepHosts.at(254), QStringLiteral("10.9.8.1"));
        QCOMPARE(t.sweepHosts.last(), QStringLiteral("10.9.8.254"));

        // With no interfaces and no seeds, only the limited broadcast remains and there is nothing
        // to sweep.
        const auto none = ServerDiscoveryService::computeTargets({}, {});
        QCOMPARE(none.broadcastTargets, QStringList{"255.255.255.255"});
        QVERIFY(none.sweepHosts.isEmpty());
    }

    // Without sweep hosts, the text lists the broadcast targets. With sweep hosts, it shows one
    // "a.b.c.0/24 (probed/254)" per network, separated by three spaces, and no broadcast list.
    void sweepStatus_data()
    {
        QTest::addColumn<QStringList>("interfaces");
        QTest::addColumn<QStringList>("seeds");
        QTest::addColumn<int>("cursor");
        QTest::addColumn<QString>("text");
        QTest::newRow("no saved addresses") << QStringList{"192.168.1.34"} << QStringList{} << 0
                                            << "Broadcast: 192.168.1.255, 255.255.255.255";
        QTest::newRow("two interfaces") << QStringList{"192.168.1.34", "10.0.0.2"} << QStringList{} << 0
                                        << "Broadcast: 192.168.1.255, 10.0.0.255, 255.255.255.255";
        QTest::newRow("no interfaces") << QStringList{} << QStringList{} << 0 << "Broadcast: 255.255.255.255";
        QTest::newRow("one saved address") << QStringList{"192.168.1.34"} << QStringList{"192.168.1.20"} << 0
                                           << "Sweeping 192.168.1.0/24 (0/254)";
        QTest::newRow("two in one network") << QStringList{} << QStringList{"192.168.1.20", "192.168.1.21"} << 0
                                            << "Sweeping 192.168.1.0/24 (0/254)";
        QTest::newRow("two networks") << QStringList{} << QStringList{"192.168.1.20", "10.0.0.5"} << 0
                                      << "Sweeping 192.168.1.0/24 (0/254)   10.0.0.0/24 (0/254)";
        // The cursor counts hosts across the joined list. 300 fills the first network (254) and
        // leaves 300 − 254 = 46 for the second.
        QTest::newRow("cursor counts probed") << QStringList{} << QStringList{"192.168.1.20", "10.0.0.5"} << 300
                                              << "Sweeping 192.168.1.0/24 (254/254)   10.0.0.0/24 (46/254)";
        // A host-name seed adds no sweep hosts, so the text falls back to the broadcast list.
        QTest::newRow("host name seed only") << QStringList{"10.0.0.2"} << QStringList{"studio.local"} << 0
                                             << "Broadcast: 10.0.0.255, 255.255.255.255";
    }
    void sweepStatus()
    {
        QFETCH(QStringList, interfaces);
        QFETCH(QStringList, seeds);
        QFETCH(int, cursor);
        QFETCH(QString, text);
        QList<QHostAddress> addresses;
        for (const QString &a : interfaces)
            addresses.append(QHostAddress(a));
        const auto t = ServerDiscoveryService::computeTargets(addresses, seeds);
        QCOMPARE(ServerDiscoveryService::sweepStatusText(t.broadcastTargets, t.sweepHosts, cursor), text);
    }
};

QTEST_GUILESS_MAIN(TestDiscoveryProtocol)
#include "tst_discovery_protocol.moc"
