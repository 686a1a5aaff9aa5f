// Someone else on the Wi-Fi, for real: the desktop (`tarnwick` on its own X
// server), a phone and an intruder on one bridge, with a capture of the
// bridge running throughout. The phone (sealed_phone) runs the phone
// program's own connection and file client and a browser's end of the web
// remote. It pairs (the code it shows is the one in the desktop's dialog),
// moves the pointer, types, lists, downloads a file holding a marker, runs a
// command printing one and types a word through the web remote. The intruder
// forges 1 000 datagrams with the phone's address and replays captured ones:
// the pointer does not move. The capture holds none of the markers, the typed
// words or the web code, and no plain datagram. Needs root.
#include "a11y_tree.h"
#include "ns_hosts.h"
#include "pcap_file.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace tw::test;

namespace {

const QString deskIp = QStringLiteral("10.77.0.1");
const QString phoneIp = QStringLiteral("10.77.0.2");

// A host on the test network (lan_host, sealed_phone) answering commands.
class Host {
public:
    Host(const QString &ns, const QString &program) : m_process(ns, builtProgram(program), {}) {}
    bool ready() { return QTest::qWaitFor([&] { return m_process.out().contains(QStringLiteral("READY")); }, 30000); }
    void send(const QString &command) { m_process.write(command.toUtf8() + '\n'); }
    // Sends a command and waits for the next answer starting with one of prefixes.
    QString ask(const QString &command, const QStringList &prefixes, int timeoutMs = 60000)
    {
        const int from = int(m_process.out().size());
        send(command);
        return next(from, prefixes, timeoutMs);
    }
    QString ask(const QString &command, const QString &prefix) { return ask(command, QStringList{prefix}); }
    QString next(int from, const QStringList &prefixes, int timeoutMs = 60000)
    {
        QString answer;
        (void)QTest::qWaitFor([&] {
            const QString out = m_process.out().mid(from);
            for (const QString &line : out.split(u'\n')) {
                for (const QString &prefix : prefixes) {
                    if (line.startsWith(prefix) && out.contains(line + u'\n')) {
                        answer = line;
                        return true;
                    }
                }
            }
            return false;
        }, timeoutMs);
        return answer;
    }
    int position() const { return int(m_process.out().size()); }
    QString out() const { return m_process.out() + m_process.err(); }

private:
    NsProcess m_process;
};

QByteArray randomMarker(int bytes)
{
    // Printable, so that a plain capture would show it as it is.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray out;
    for (int i = 0; i < bytes; ++i)
        out += alphabet[QRandomGenerator::global()->bounded(62)];
    return out;
}

} // namespace

class TestSealedE2E : public QObject {
    Q_OBJECT

    QString m_deskNs;
    QProcessEnvironment m_deskEnv;

    QString inDesk(const QStringList &command)
    {
        return runProgram(QStringLiteral("ip"), QStringList{"netns", "exec", m_deskNs} + command, 10000, m_deskEnv);
    }
    QPoint pointer()
    {
        static const QRegularExpression re(QStringLiteral("X=(\\d+)\\s+Y=(\\d+)"));
        const auto m = re.match(inDesk({"xdotool", "getmouselocation", "--shell"}));
        return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
    }
    void click(const QPoint &at)
    {
        inDesk({"xdotool", "mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QFAIL("this test builds network namespaces and must run as root");
        for (const char *program : {"ip", "Xvfb", "xdotool", "import", "dbus-daemon", "tcpdump"})
            requireProgram(QString::fromLatin1(program));
        for (const char *program : {"tarnwick", "tw_lan_host", "tw_sealed_phone", "tw_x_probe"})
            QVERIFY2(QFile::exists(builtProgram(QString::fromLatin1(program))), program);
    }

    void nobodyElseCanReadOrSteer()
    {
        Namespaces net(QStringLiteral("ts%1").arg(QCoreApplication::applicationPid() % 100000));
        QVERIFY2(net.ok, qPrintable("could not build the namespaces: " + net.output));
        m_deskNs = net.ns(QStringLiteral("desk"));

        // Everything on the bridge, from before the first packet.
        QTemporaryDir work;
        const QString pcap = work.filePath(QStringLiteral("session.pcap"));
        auto capture = std::make_unique<NsProcess>(net.ns(QStringLiteral("sw")), QStringLiteral("tcpdump"),
                                                   QStringList{"-i", "br0", "-U", "-s", "0", "-w", pcap});
        QTRY_VERIFY2_WITH_TIMEOUT(capture->err().contains(QStringLiteral("listening on")), qPrintable(capture->err()),
                                  20000);

        const int display = freeDisplay(640 + int(QCoreApplication::applicationPid() % 300));
        NsProcess deskX(m_deskNs, QStringLiteral("Xvfb"),
                        {QStringLiteral(":%1").arg(display), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x1000x24"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)), 10000);
        QTemporaryDir home;
        m_deskEnv = programEnv(display, home);
        // What the phone will fetch: a file and a command's output, each
        // holding a marker that must never be seen on the network.
        const QByteArray fileMarker = randomMarker(64);
        const QByteArray commandMarker = randomMarker(48);
        {
            QFile file(home.filePath(QStringLiteral("marker.bin")));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("head " + fileMarker + " tail\n");
        }
        A11yTree tree;
        QVERIFY2(tree.ok(), qPrintable(tree.error()));
        tree.addTo(m_deskEnv);
        NsProcess desk(m_deskNs, builtProgram(QStringLiteral("tarnwick")), {}, m_deskEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("TW Server: Listening on ") + deskIp),
                                  qPrintable("desktop output:\n" + desk.err()), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(windowIn(m_deskNs, m_deskEnv, QStringLiteral("Tarnwick")).isValid(), 20000);
        Host intruder(net.ns(QStringLiteral("intr")), QStringLiteral("tw_lan_host"));
        Host phone(net.ns(QStringLiteral("phone")), QStringLiteral("tw_sealed_phone"));
        QVERIFY(intruder.ready());
        QVERIFY(phone.ready());

        // Pairing: the desktop asks, showing the code the phone shows.
        const int from = phone.position();
        phone.send("connect " + deskIp);
        const QString pairing = phone.next(from, {"PAIRING", "CONNECTED", "FAILED"});
        QVERIFY2(pairing.startsWith(QLatin1String("PAIRING ")), qPrintable(pairing + "\n" + phone.out()));
        const QString code = pairing.section(u' ', 1);
        const QString shown = QStringLiteral("Pairing code ") + code.left(3) + QLatin1Char(' ') + code.mid(3);
        // Up first (a walk of the whole tree is slow), then read.
        QTRY_VERIFY_WITH_TIMEOUT(windowIn(m_deskNs, m_deskEnv, QStringLiteral("Allow this phone?")).isValid(), 20000);
        A11yTree::Node codeLabel;
        QTRY_VERIFY2_WITH_TIMEOUT((codeLabel = tree.find(shown, {}, QStringLiteral("Allow this phone?"))).found,
                                  qPrintable("the dialog does not show " + shown + ":\n" + tree.dump()), 20000);
        A11yTree::Node allow;
        QTRY_VERIFY_WITH_TIMEOUT(
            (allow = tree.find(QStringLiteral("Allow"), QStringLiteral("push button"), QStringLiteral("Allow this phone?")))
                .found,
            20000);
        shotIn(m_deskNs, m_deskEnv, QStringLiteral("sealed_e2e_pairing.png"));
        click(allow.extents.center());
        const QString connected = phone.next(from, {"CONNECTED", "FAILED"});
        QVERIFY2(connected.startsWith(QLatin1String("CONNECTED ")), qPrintable(connected + "\n" + desk.err().right(2000)));
        QCOMPARE(connected.section(u' ', 1).size(), 64);

        // The phone's moves land; the Allow click moved the real pointer, so
        // the first move only brings the tracked position back.
        QCOMPARE(phone.ask("move 1 1", "MOVED"), QStringLiteral("MOVED"));
        QTest::qWait(300);
        const QPoint start = pointer();
        QCOMPARE(phone.ask("move 20 0", "MOVED"), QStringLiteral("MOVED"));
        QTRY_COMPARE_WITH_TIMEOUT(pointer(), start + QPoint(20, 0), 10000);

        // The intruder: 1 000 datagrams with the phone's address as sender,
        // plain moves and sealed-looking ones. Each is counted as dropped in
        // the log's burst lines (the first of a burst as it is, the rest in a
        // summary once the burst has passed), and the pointer stays.
        QCOMPARE(intruder.ask("forge 1000 mixed " + phoneIp + " " + deskIp, "FORGED"), QStringLiteral("FORGED 1000"));
        auto dropped = [&desk] {
            int count = 0;
            static const QRegularExpression more(QStringLiteral("UDP datagram dropped: (\\d+) more in"));
            for (const QString &line : desk.err().split(u'\n')) {
                if (!line.contains(QLatin1String("UDP datagram dropped: ")))
                    continue;
                const auto m = more.match(line);
                count += m.hasMatch() ? m.captured(1).toInt() : 1;
            }
            return count;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(dropped() == 1000, qPrintable(QString::number(dropped())), 20000);
        QCOMPARE(pointer(), start + QPoint(20, 0));
        QCOMPARE(phone.ask("move 0 15", "MOVED"), QStringLiteral("MOVED"));
        QTRY_COMPARE_WITH_TIMEOUT(pointer(), start + QPoint(20, 15), 10000);

        // Typed keys arrive: a probe window takes the desktop's focus and
        // reports each key with its text as code points ("text=51").
        NsProcess probe(m_deskNs, builtProgram(QStringLiteral("tw_x_probe")), {"0", "0", "1280", "800"}, m_deskEnv);
        QTRY_VERIFY_WITH_TIMEOUT(probe.out().contains(QStringLiteral("ready ")), 20000);
        auto typed = [&probe] {
            QString text;
            for (const QString &line : probe.out().split(u'\n')) {
                if (!line.startsWith(QLatin1String("key ")))
                    continue;
                for (const QString &cp : line.section(QStringLiteral("text="), 1).split(u',', Qt::SkipEmptyParts))
                    text += QChar(char16_t(cp.toUInt(nullptr, 16)));
            }
            return text;
        };
        const QString word = QStringLiteral("quokka");
        for (const QChar c : word)
            QCOMPARE(phone.ask(QStringLiteral("key ") + c, "KEYED"), QStringLiteral("KEYED"));
        QTRY_COMPARE_WITH_TIMEOUT(typed(), word, 15000);

        // A listing, a download and a command, all over TLS.
        const QString listed = phone.ask("list " + home.path(), {"LISTED", "FAILED"});
        QVERIFY2(listed.section(u' ', 1).split(u'/').contains(QStringLiteral("marker.bin")), qPrintable(listed));
        QTemporaryDir downloads;
        QCOMPARE(phone.ask("download " + home.filePath(QStringLiteral("marker.bin")) + " " + downloads.path(),
                           {"DOWNLOADED", "FAILED"}),
                 QStringLiteral("DOWNLOADED"));
        QFile got(downloads.filePath(QStringLiteral("marker.bin")));
        QVERIFY(got.open(QIODevice::ReadOnly));
        QVERIFY(got.readAll().contains(fileMarker));
        const QString ran = phone.ask("cmd printf %s " + QString::fromLatin1(commandMarker), {"RAN", "FAILED"});
        QVERIFY2(QByteArray::fromHex(ran.section(u' ', 2).toLatin1()).contains(commandMarker), qPrintable(ran));

        // A browser on the phone: the web remote's sealed link, signed in with
        // the QR code's secret, types a word too.
        QString webCode;
        QTRY_VERIFY_WITH_TIMEOUT(!(webCode = QSettings(home.filePath(QStringLiteral("config/Tarnwick/Tarnwick.conf")),
                                                       QSettings::IniFormat)
                                                 .value(QStringLiteral("server_web_remote_code"))
                                                 .toString())
                                      .isEmpty(),
                                 10000);
        const QString webWord = QStringLiteral("Wombat");
        const QString web = phone.ask("web " + deskIp + " " + webCode + " " + webWord, {"WEB", "FAILED"});
        QVERIFY2(web.startsWith(QLatin1String("WEB ")), qPrintable(web));
        QTRY_COMPARE_WITH_TIMEOUT(typed(), word + webWord, 15000);
        // The same page hello and the recorded message on a new connection:
        // the desktop's fresh nonce makes another key, and nothing is typed.
        QCOMPARE(phone.ask("webreplay " + deskIp + " " + web.section(u' ', 1, 2), {"WEBCLOSED", "WEBOPEN", "FAILED"}),
                 QStringLiteral("WEBCLOSED"));
        for (const QChar c : QStringLiteral("ok"))
            QCOMPARE(phone.ask(QStringLiteral("key ") + c, "KEYED"), QStringLiteral("KEYED"));
        QTRY_COMPARE_WITH_TIMEOUT(typed(), word + webWord + QStringLiteral("ok"), 15000);

        // A captured datagram of the phone, replayed by the intruder, changes nothing.
        capture.reset(); // flushes and ends the capture
        const QList<CapturedDatagram> datagrams = capturedUdp(pcap);
        QList<QByteArray> phoneEvents;
        for (const CapturedDatagram &d : datagrams) {
            if (d.source == phoneIp && d.target == deskIp && d.targetPort == 52002)
                phoneEvents << d.payload;
        }
        // Forged ones carry the phone's address too; the phone's own are the
        // ones sent before the forging began and after it.
        QVERIFY2(phoneEvents.size() > 1000, qPrintable(QString::number(phoneEvents.size())));
        const QPoint beforeReplay = pointer();
        const int droppedBefore = dropped();
        QCOMPARE(intruder.ask("replay " + QString::fromLatin1(phoneEvents.last().toHex()) + " " + phoneIp + " " + deskIp
                                  + " 50",
                              "REPLAYED"),
                 QStringLiteral("REPLAYED 50"));
        QTRY_VERIFY2_WITH_TIMEOUT(dropped() == droppedBefore + 50, qPrintable(QString::number(dropped())), 20000);
        QCOMPARE(pointer(), beforeReplay);
        QVERIFY(desk.err().contains(QStringLiteral("UDP datagram dropped: replayed")));
        QCOMPARE(phone.ask("move -5 0", "MOVED"), QStringLiteral("MOVED"));
        QTRY_COMPARE_WITH_TIMEOUT(pointer(), beforeReplay + QPoint(-5, 0), 10000);

        // What the capture shows: none of the markers, typed words or code,
        // nothing that reads as an input event or a request.
        QFile raw(pcap);
        QVERIFY(raw.open(QIODevice::ReadOnly));
        const QByteArray everything = raw.readAll();
        QVERIFY(everything.size() > 10000);
        const QList<QByteArray> secrets = {fileMarker, commandMarker, webCode.toUtf8(), word.toUtf8(), webWord.toUtf8(),
                                           "marker.bin", "TW_HELLO", "\"key\"", "printf"};
        for (const QByteArray &secret : secrets)
            QVERIFY2(!everything.contains(secret), secret.constData());
        // Every plain datagram under the phone's address is one of the
        // intruder's 500 plain forgeries: the phone itself sent none.
        int plain = 0;
        for (const QByteArray &payload : phoneEvents)
            plain += payload.startsWith('{') ? 1 : 0;
        QCOMPARE(plain, 500);
        QCOMPARE(phone.ask("bye", "BYE"), QStringLiteral("BYE"));
    }
};

QTEST_GUILESS_MAIN(TestSealedE2E)
#include "tst_sealed_e2e.moc"
