/*
 * Tests turning start-at-login on, off and querying it through AutoStartService with two backends:
 * one writes a desktop entry under the XDG config folder, the other writes a launch agent plist
 * under Library/LaunchAgents. init points HOME at a temporary folder and unsets XDG_CONFIG_HOME,
 * and cleanup restores both and empties the folder, so no test touches the real home. Service
 * calls are coroutines that run() drives to completion. An empty string from enable or disable
 * means success; a non-empty one is an error message. CountingBackend wraps a real backend to
 * count how often the service really registers or removes.
 */
#include "desktop/auto_start_service.h"

#include <QFile>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw;

namespace {

// A file that cannot be opened reads as an empty array, so a missing entry and an empty one look
// the same to the checks.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each overload blocks on QCoro::waitFor until the service coroutine finishes, then returns its
// result.
bool run(QCoro::Task<bool> task) { return QCoro::waitFor(std::move(task)); }
QString run(QCoro::Task<QString> task) { return QCoro::waitFor(std::move(task)); }

// Counts registrations on top of a real backend.
class CountingBackend final : public AutoStartBackend {
public:
    // Holds only a reference, so inner must outlive the wrapper. Every call is forwarded, and only
    // registerApp and unregisterApp also add to a count.
    explicit CountingBackend(AutoStartBackend &inner) : m_inner(inner) {}
    void setup(const QString &n, const QString &p) override { m_inner.setup(n, p); }
    bool isRegistered(QString *e) const override { return m_inner.isRegistered(e); }
    QString registerApp() override { ++registrations; return m_inner.registerApp(); }
    QString unregisterApp() override { ++removals; return m_inner.unregisterApp(); }
    int registrations = 0;
    int removals = 0;

private:
    AutoStartBackend &m_inner;
};

} // namespace

class TstAutoStart : public QObject {
    Q_OBJECT
private slots:
    // qgetenv gives a null array for an unset variable. cleanup relies on that to tell an unset
    // XDG_CONFIG_HOME from one that was set.
    void init()
    {
        QVERIFY(m_home.isValid());
        m_savedHome = qgetenv("HOME");
        m_savedConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", m_home.path().toUtf8());
        qunsetenv("XDG_CONFIG_HOME");
    }
    void cleanup()
    {
        qputenv("HOME", m_savedHome);
        if (m_savedConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", m_savedConfig);
        // Only the folder's contents are reset: m_home lives for the whole test object, so the
        // folder is recreated empty for the next test.
        QDir(m_home.path()).removeRecursively();
        QDir().mkpath(m_home.path());
    }

    // A relative XDG_CONFIG_HOME is ignored, and the path falls back to $HOME/.config exactly as
    // when the variable is unset.
    void xdgLocation_data()
    {
        QTest::addColumn<QString>("configHome"); // "" = unset; "$HOME/x" relative to the temporary home
        QTest::addColumn<QString>("expected");
        QTest::newRow("unset") << "" << "$HOME/.config/autostart/tarnwick.desktop";
        QTest::newRow("set") << "$HOME/cfg" << "$HOME/cfg/autostart/tarnwick.desktop";
        QTest::newRow("relative is ignored") << "rel/cfg" << "$HOME/.config/autostart/tarnwick.desktop";
    }
    void xdgLocation()
    {
        QFETCH(QString, configHome);
        QFETCH(QString, expected);
        if (!configHome.isEmpty())
            qputenv("XDG_CONFIG_HOME", QString(configHome).replace("$HOME", m_home.path()).toUtf8());
        XdgAutoStartBackend backend;
        // replace edits expected in place, then the result is compared.
        QCOMPARE(backend.entryPath(), expected.replace("$HOME", m_home.path()));
    }

    void xdgEntryWrittenQueriedAndRemoved()
    {
        qputenv("XDG_CONFIG_HOME", (m_home.path() + "/cfg").toUtf8());
        XdgAutoStartBackend backend;
        const QString entry = m_home.path() + "/cfg/autostart/tarnwick.desktop";

        // Order matters: off before anything is written, then enable creates the file, then
        // isEnabled must see it.
        QVERIFY(!run(AutoStartService::isEnabled(&backend)));
        QCOMPARE(run(AutoStartService::enable(&backend)), QString());
        QVERIFY(QFile::exists(entry));
        QVERIFY(run(AutoStartService::isEnabled(&backend)));

        // A valid desktop entry that starts this very executable.
        QSettings parsed(entry, QSettings::IniFormat);
        // The entry is parsed as INI text under the Desktop Entry group to check its Type and Name
        // keys.
        parsed.beginGroup("Desktop Entry");
        QCOMPARE(parsed.value("Type").toString(), QStringLiteral("Application"));
        QCOMPARE(parsed.value("Name").toString(), AutoStartService::appName());
        // Exec is matched in the raw text so that the surrounding double quotes and the line end
        // are part of the match.
        QVERIFY(readAll(entry).contains(("Exec=\"" + AutoStartService::appPath() + "\"\n").toUtf8()));
        QVERIFY(QFileInfo(AutoStartService::appPath()).isExecutable());

        QCOMPARE(run(AutoStartService::disable(&backend)), QString());
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!run(AutoStartService::isEnabled(&backend)));
        // Disabling again is a no-op, not an error.
        QCOMPARE(run(AutoStartService::disable(&backend)), QString());
    }

    // The service is idempotent. The second enable finds the entry and skips registerApp, the
    // second disable skips unregisterApp, and both still report success.
    void enablingTwiceRegistersOnce()
    {
        XdgAutoStartBackend real;
        CountingBackend backend(real);
        QCOMPARE(run(AutoStartService::enable(&backend)), QString());
        QCOMPARE(run(AutoStartService::enable(&backend)), QString());
        QCOMPARE(backend.registrations, 1);
        QCOMPARE(run(AutoStartService::disable(&backend)), QString());
        QCOMPARE(run(AutoStartService::disable(&backend)), QString());
        QCOMPARE(backend.removals, 1);
    }

    void entrySwitchedOffByTheDesktopReadsAsOff_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("Hidden") << QByteArray("Hidden=true");
        QTest::newRow("GNOME switch") << QByteArray("X-GNOME-Autostart-enabled=false");
    }
    void entrySwitchedOffByTheDesktopReadsAsOff()
    {
        QFETCH(QByteArray, line);
        XdgAutoStartBackend backend;
        QCOMPARE(run(AutoStartService::enable(&backend)), QString());
        QByteArray text = readAll(backend.entryPath());
        // The enabled=true line is dropped first, so the file is left holding only the
        // switched-off line appended from the row.
        text.replace("X-GNOME-Autostart-enabled=true\n", "");
        text += line + '\n';
        QFile f(backend.entryPath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        f.close();
        QVERIFY(!run(AutoStartService::isEnabled(&backend)));
        // Turning it on again writes a live entry over it.
        QCOMPARE(run(AutoStartService::enable(&backend)), QString());
        QVERIFY(run(AutoStartService::isEnabled(&backend)));
    }

    // Expected Exec text: the plain path is only wrapped in quotes. Each $, backtick and double
    // quote gets two backslashes before it, a single backslash becomes four, and % is doubled to
    // %%.
    void execQuotesEveryPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("exec");
        QTest::newRow("plain") << "/opt/tarnwick/bin/tarnwick" << "\"/opt/tarnwick/bin/tarnwick\"";
        QTest::newRow("space") << "/home/a b/tarnwick" << "\"/home/a b/tarnwick\"";
        QTest::newRow("shell characters") << "/x/$(id)`w`/t" << "\"/x/\\\\$(id)\\\\`w\\\\`/t\"";
        QTest::newRow("quote") << "/x/a\"b" << "\"/x/a\\\\\"b\"";
        QTest::newRow("backslash") << "/x/a\\b" << "\"/x/a\\\\\\\\b\"";
        QTest::newRow("field code") << "/x/%f/t" << "\"/x/%%f/t\"";
    }
    void execQuotesEveryPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, exec);
        QCOMPARE(XdgAutoStartBackend::execValue(path), exec);
        // A line break in the path cannot start a new key.
        const QByteArray entry = XdgAutoStartBackend::desktopEntry("Tarnwick", "/x\nHidden=true");
        QVERIFY(!entry.contains("\nHidden=true"));
    }

    // The plist must sit under HOME/Library/LaunchAgents and carry the XML header, the label,
    // appPath as the only program argument, RunAtLoad true and the closing tags.
    void launchAgentWrittenQueriedAndRemoved()
    {
        LaunchAgentBackend backend;
        const QString plistPath = m_home.path() + "/Library/LaunchAgents/com.tarnwick.app.plist";
        QCOMPARE(backend.plistPath(), plistPath);
        QVERIFY(!run(AutoStartService::isEnabled(&backend)));
        QCOMPARE(run(AutoStartService::enable(&backend)), QString());
        QVERIFY(run(AutoStartService::isEnabled(&backend)));

        const QByteArray text = readAll(plistPath);
        QVERIFY(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist"));
        QVERIFY(text.contains("<key>Label</key>\n\t<string>com.tarnwick.app</string>"));
        QVERIFY(text.contains(("<key>ProgramArguments</key>\n\t<array>\n\t\t<string>" + AutoStartService::appPath()
                               + "</string>\n\t</array>")
                                  .toUtf8()));
        QVERIFY(text.contains("<key>RunAtLoad</key>\n\t<true/>"));
        QVERIFY(text.endsWith("</dict>\n</plist>\n"));

        QCOMPARE(run(AutoStartService::disable(&backend)), QString());
        QVERIFY(!QFile::exists(plistPath));
        QVERIFY(!run(AutoStartService::isEnabled(&backend)));
    }

    void plistEscapesThePath()
    {
        // &, < and > in the path must come out as XML entities inside the string element.
        const QByteArray text = LaunchAgentBackend::plist("com.tarnwick.app", "/Apps/A&B <x>/tarnwick");
        QVERIFY(text.contains("<string>/Apps/A&amp;B &lt;x&gt;/tarnwick</string>"));
    }

    void unwritableLocationIsReportedToTheCaller()
    {
        // A file where the autostart folder should be.
        QFile blocker(m_home.path() + "/blocked");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        // The explicit folder overrides the XDG lookup. Because blocked is a plain file, the
        // autostart folder beneath it cannot be created, so enable must return an error and
        // isEnabled must stay false.
        XdgAutoStartBackend backend(m_home.path() + "/blocked/autostart");
        QVERIFY(!run(AutoStartService::enable(&backend)).isEmpty());
        QVERIFY(!run(AutoStartService::isEnabled(&backend)));
    }

private:
    // A single temporary home is shared by all tests here and is emptied after each one.
    QTemporaryDir m_home;
    QByteArray m_savedHome;
    QByteArray m_savedConfig;
};

QTEST_GUILESS_MAIN(TstAutoStart)
#include "tst_auto_start.moc"
