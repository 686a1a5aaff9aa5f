// Three hosts on one bridge: the desktop (the real `tarnwick` on its own X
// server), its phone, allowed beforehand with `tarnwick --trust`, and an
// intruder. The intruder's hello is answered, but nothing it sends moves the
// pointer and the file and command ports give it nothing, while the phone
// keeps working; the desktop asks about it on its screen. Allowed, it works;
// after Forget all, a phone must be allowed again. The desktop's buttons are
// found through its accessibility tree, by their text. Needs root.
#include "a11y_tree.h"
#include "ns_hosts.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <unistd.h>

using namespace tw::test;

namespace {

const QString deskIp = QStringLiteral("10.77.0.1");
const QString phoneIp = QStringLiteral("10.77.0.2");
const QString intruderIp = QStringLiteral("10.77.0.3");

// A host on the test network (lan_host) and what it has answered so far.
class Host {
public:
    Host(const QString &ns) : m_process(ns, builtProgram(QStringLiteral("tw_lan_host")), {}) {}
    bool ready() { return waitFor(QStringLiteral("READY")); }
    // Sends a command and waits for the next answer starting with prefix.
    QString ask(const QString &command, const QString &prefix)
    {
        const int from = int(m_process.out().size());
        m_process.write(command.toUtf8() + '\n');
        QString answer;
        (void)QTest::qWaitFor([&] {
            const QStringList lines = m_process.out().mid(from).split(u'\n');
            for (const QString &line : lines) {
                if (line.startsWith(prefix) && m_process.out().mid(from).contains(line + u'\n')) {
                    answer = line;
                    return true;
                }
            }
            return false;
        }, 30000);
        return answer;
    }
    bool waitFor(const QString &text) { return QTest::qWaitFor([&] { return m_process.out().contains(text); }, 30000); }
    QString out() const { return m_process.out(); }

private:
    NsProcess m_process;
};

} // namespace

class TestTrustE2E : public QObject {
    Q_OBJECT

    QString m_deskNs;
    QProcessEnvironment m_deskEnv;

    QString inDesk(const QStringList &command, int *code = nullptr)
    {
        return runProgram(QStringLiteral("ip"), QStringList{"netns", "exec", m_deskNs} + command, 10000, m_deskEnv, code);
    }
    QPoint pointer()
    {
        const QString out = inDesk({"xdotool", "getmouselocation", "--shell"});
        static const QRegularExpression re(QStringLiteral("X=(\\d+)\\s+Y=(\\d+)"));
        const auto m = re.match(out);
        return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
    }
    // The visible windows named exactly name, as window ids.
    QStringList windows(const QString &name)
    {
        return inDesk({"xdotool", "search", "--onlyvisible", "--name", "^" + QRegularExpression::escape(name) + "$"})
            .split(u'\n', Qt::SkipEmptyParts);
    }
    QRect geometry(const QString &id)
    {
        const QString out = inDesk({"xdotool", "getwindowgeometry", "--shell", id});
        auto value = [&out](const char *key) {
            const QRegularExpression re(QStringLiteral("%1=(-?\\d+)").arg(QLatin1String(key)));
            return re.match(out).captured(1).toInt();
        };
        return QRect(value("X"), value("Y"), value("WIDTH"), value("HEIGHT"));
    }
    void click(const QPoint &at)
    {
        inDesk({"xdotool", "mousemove", QString::number(at.x()), QString::number(at.y()), "click", "1"});
    }
    // Waits for a showing button with this text in the named window.
    A11yTree::Node button(A11yTree &tree, const QString &text, const QString &window)
    {
        A11yTree::Node node;
        (void)QTest::qWaitFor([&] { return (node = tree.find(text, QStringLiteral("push button"), window)).found; }, 20000);
        return node;
    }
    // Rolls the window's scroll area until the button's middle is inside the
    // window, and answers where that middle is; (-1, -1) when it never is.
    QPoint scrolledInto(A11yTree &tree, const QString &text, const QString &window)
    {
        for (int roll = 0; roll < 40; ++roll) {
            const A11yTree::Node b = button(tree, text, window);
            const A11yTree::Node w = tree.window(window);
            if (!b.found || !w.found)
                return {-1, -1};
            const QRect inside = w.extents.adjusted(0, 0, 0, -8);
            if (inside.contains(b.extents.center()))
                return b.extents.center();
            inDesk({"xdotool", "mousemove", QString::number(inside.center().x()), QString::number(inside.center().y()),
                    "click", b.extents.center().y() > inside.center().y() ? "5" : "4"});
        }
        return {-1, -1};
    }
    void shot(const QString &file)
    {
        const QString dir = shotsFolder();
        inDesk({"import", "-window", "root", dir + "/" + file});
    }

private slots:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QFAIL("this test builds network namespaces and must run as root");
        for (const char *program : {"ip", "Xvfb", "xdotool", "import", "dbus-daemon"})
            requireProgram(QString::fromLatin1(program));
        for (const char *program : {"tarnwick", "tw_lan_host"})
            QVERIFY2(QFile::exists(builtProgram(QString::fromLatin1(program))), program);
    }

    void intruderGetsNothingUntilAllowed()
    {
        Namespaces net(QStringLiteral("tt%1").arg(QCoreApplication::applicationPid() % 100000));
        QVERIFY2(net.ok, qPrintable("could not build the namespaces: " + net.output));
        m_deskNs = net.ns(QStringLiteral("desk"));

        const int display = freeDisplay(600 + int(QCoreApplication::applicationPid() % 300));
        NsProcess deskX(m_deskNs, QStringLiteral("Xvfb"),
                        {QStringLiteral(":%1").arg(display), "-noreset", "-nolisten", "tcp", "-screen", "0", "1280x2000x24"});
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(display)), 10000);
        QTemporaryDir home;
        m_deskEnv = programEnv(display, home);

        QVERIFY(trustPhone(m_deskEnv, phoneIp));
        A11yTree tree;
        QVERIFY2(tree.ok(), qPrintable(tree.error()));
        tree.addTo(m_deskEnv);
        NsProcess desk(m_deskNs, builtProgram(QStringLiteral("tarnwick")), {}, m_deskEnv);
        QTRY_VERIFY2_WITH_TIMEOUT(desk.err().contains(QStringLiteral("TW Server: Listening on ") + deskIp),
                                  qPrintable("desktop output:\n" + desk.err()), 30000);
        auto deskLog = [&desk] { return desk.err(); };
        // The window shows 2 s after start; without a window manager a
        // window shown later would cover the question.
        QTRY_VERIFY_WITH_TIMEOUT(!windows(QStringLiteral("Tarnwick")).isEmpty(), 20000);

        Host phone(net.ns(QStringLiteral("phone")));
        Host intruder(net.ns(QStringLiteral("intr")));
        QVERIFY(phone.ready());
        QVERIFY(intruder.ready());

        // The trusted phone is admitted at once and moves the pointer.
        QVERIFY(phone.ask("hello " + deskIp, "HELLO").startsWith("HELLO TW_OK:"));
        QTRY_VERIFY_WITH_TIMEOUT(deskLog().contains("TW Server: Handshake OK with " + phoneIp), 10000);
        // The first move puts the pointer where the desktop tracks it.
        inDesk({"xdotool", "mousemove", "400", "300"});
        QCOMPARE(phone.ask("moves 1 50 40 " + deskIp, "SENT"), QStringLiteral("SENT 1"));
        QTRY_VERIFY_WITH_TIMEOUT(pointer() != QPoint(400, 300), 10000);
        const QPoint start = pointer() + QPoint(-5, 0);
        QCOMPARE(phone.ask("moves 1 5 0 " + deskIp, "SENT"), QStringLiteral("SENT 1"));
        QTRY_COMPARE_WITH_TIMEOUT(pointer(), start + QPoint(10, 0), 10000);

        // The intruder says hello: answered as any phone is...
        QVERIFY(intruder.ask("hello " + deskIp, "HELLO").startsWith("HELLO TW_OK:"));
        QTRY_VERIFY_WITH_TIMEOUT(deskLog().contains("TW Server: " + intruderIp + " is waiting for approval — run tarnwick --trust "
                                                    + intruderIp + " to allow it"), 10000);
        // ...and the desktop asks its user.
        QTRY_VERIFY_WITH_TIMEOUT(!windows(QStringLiteral("Allow this phone?")).isEmpty(), 20000);
        const A11yTree::Node allow = button(tree, QStringLiteral("Allow"), QStringLiteral("Allow this phone?"));
        QVERIFY2(allow.found, qPrintable("no Allow button; the desktop shows:\n" + tree.dump()));
        // On the question's window, as the user sees it.
        QVERIFY2(geometry(windows(QStringLiteral("Allow this phone?")).value(0)).contains(allow.extents),
                 qPrintable(tree.dump()));
        shot(QStringLiteral("trust_e2e_question.png"));

        // 1 000 datagrams from the intruder move nothing; the phone moves on.
        QCOMPARE(intruder.ask("moves 500 3 3 " + deskIp, "SENT"), QStringLiteral("SENT 500"));
        QCOMPARE(phone.ask("moves 1 5 0 " + deskIp, "SENT"), QStringLiteral("SENT 1"));
        QCOMPARE(intruder.ask("moves 500 3 3 " + deskIp, "SENT"), QStringLiteral("SENT 500"));
        QCOMPARE(phone.ask("moves 1 5 0 " + deskIp, "SENT"), QStringLiteral("SENT 1"));
        QTRY_COMPARE_WITH_TIMEOUT(pointer(), start + QPoint(20, 0), 10000);

        // Files and commands: not a byte for the intruder, served to the phone.
        QCOMPARE(intruder.ask("files " + deskIp, "FILES"), QStringLiteral("FILES 0 "));
        QCOMPARE(intruder.ask("cmd " + deskIp, "CMD"), QStringLiteral("CMD 0"));
        QVERIFY(phone.ask("files " + deskIp, "FILES").startsWith("FILES "));
        QVERIFY2(phone.out().contains("OK:{\"path\":\"/\""), qPrintable(phone.out()));
        QVERIFY(!phone.out().contains("CONTROL CLOSED"));
        QVERIFY(!deskLog().contains("dropping old"));

        // Allowed: the newcomer takes over, and the old phone is let go.
        click(allow.extents.center());
        QTRY_VERIFY2_WITH_TIMEOUT(deskLog().contains("TW Server: Handshake OK with " + intruderIp),
                                  qPrintable(deskLog().right(2000)), 10000);
        QVERIFY(phone.waitFor(QStringLiteral("CONTROL CLOSED")));
        // The click moved the real pointer: one move brings it back to the tracked one.
        const QPoint clicked = pointer();
        QCOMPARE(intruder.ask("moves 1 1 1 " + deskIp, "SENT"), QStringLiteral("SENT 1"));
        QTRY_VERIFY_WITH_TIMEOUT(pointer() != clicked, 10000);
        const QPoint before = pointer();
        QCOMPARE(phone.ask("moves 1 50 0 " + deskIp, "SENT"), QStringLiteral("SENT 1"));
        QCOMPARE(intruder.ask("moves 1 0 7 " + deskIp, "SENT"), QStringLiteral("SENT 1"));
        QTRY_COMPARE_WITH_TIMEOUT(pointer(), before + QPoint(0, 7), 10000);
        QVERIFY(intruder.ask("files " + deskIp, "FILES").startsWith("FILES "));
        QVERIFY(intruder.out().contains("OK:{\"path\":\"/\""));
        QCOMPARE(phone.ask("files " + deskIp, "FILES"), QStringLiteral("FILES 0 "));
        shot(QStringLiteral("trust_e2e_allowed.png"));

        // Forget all (on the server screen's options card): both must ask again.
        QTRY_VERIFY_WITH_TIMEOUT(windows(QStringLiteral("Allow this phone?")).isEmpty(), 10000);
        // The sound guide, when it opened over the screen, is closed first.
        const A11yTree::Node guideClose = tree.find(QStringLiteral("Close"), {}, QStringLiteral("Tarnwick"));
        if (guideClose.found) {
            click(guideClose.extents.center());
            QTRY_VERIFY_WITH_TIMEOUT(!tree.find(QStringLiteral("Close"), {}, QStringLiteral("Tarnwick")).found, 10000);
        }
        const QPoint forget = scrolledInto(tree, QStringLiteral("Forget all"), QStringLiteral("Tarnwick"));
        QVERIFY2(forget != QPoint(-1, -1), qPrintable("no Forget all within reach; the desktop shows:\n" + tree.dump()));
        shot(QStringLiteral("trust_e2e_main.png"));
        click(forget);
        // Asked first; nothing is forgotten until it is confirmed.
        QTRY_VERIFY_WITH_TIMEOUT(!windows(QStringLiteral("Forget all trusted phones?")).isEmpty(), 20000);
        QVERIFY(QString::fromUtf8([&] {
                    QFile conf(home.filePath("config/Tarnwick/Tarnwick.conf"));
                    return conf.open(QIODevice::ReadOnly) ? conf.readAll() : QByteArray("unreadable");
                }()).contains("server_trusted_phones"));
        const A11yTree::Node confirm = button(tree, QStringLiteral("Forget all"), QStringLiteral("Forget all trusted phones?"));
        QVERIFY2(confirm.found, qPrintable(tree.dump()));
        click(confirm.extents.center());
        QTRY_VERIFY_WITH_TIMEOUT(!QString::fromUtf8([&] {
                                      QFile conf(home.filePath("config/Tarnwick/Tarnwick.conf"));
                                      return conf.open(QIODevice::ReadOnly) ? conf.readAll() : QByteArray("unreadable");
                                  }()).contains("server_trusted_phones"), 10000);
        shot(QStringLiteral("trust_e2e_forgotten.png"));

        // The connected phone stays; when it comes back, it is asked about again.
        QVERIFY(intruder.ask("bye", "BYE") == "BYE");
        QTRY_VERIFY_WITH_TIMEOUT(deskLog().contains("TW Server: Client sent BYE"), 10000);
        QVERIFY(intruder.ask("hello " + deskIp, "HELLO").startsWith("HELLO TW_OK:"));
        QTRY_VERIFY_WITH_TIMEOUT(!windows(QStringLiteral("Allow this phone?")).isEmpty(), 20000);
        // The first phone too (one question at a time: it is told to wait).
        QVERIFY(phone.ask("hello " + deskIp, "HELLO").startsWith("HELLO TW_OK:"));
        QTRY_VERIFY_WITH_TIMEOUT(deskLog().contains("TW Server: " + phoneIp + " must wait — " + intruderIp
                                                    + " is waiting for approval"), 10000);
        QCOMPARE(int(deskLog().count("TW Server: Handshake OK with ")), 2);
        shot(QStringLiteral("trust_e2e_asked_again.png"));
    }
};

QTEST_GUILESS_MAIN(TestTrustE2E)
#include "tst_trust_e2e.moc"
