// The files and terminal tools docked on the trackpad at a small phone, a
// big phone and a small desktop window: every control stays inside its
// parent and the screen, and every label shows its whole text (elided texts
// included). Each state is also saved to PNG in the shots folder.
#include "../files/fake_desktop.h"
#include "desktop/files/file_transfer_server.h"
#include "shot_stage.h"
#include "test_helpers.h"
#include "ui/phone/tools/files_tool.h"
#include "ui/phone/tools/terminal_tool.h"
#include "ui/phone/tools/tool_registry.h"
#include "ui/phone/tools/toolbox_sheet.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest>

using namespace tw;

namespace {

// Names like those in /tmp on a busy Linux desktop.
const QString longDir = QStringLiteral(
    "systemd-private-5f0c3a9e8d7b4c21a6e0f9d8c7b6a5e4-systemd-timesyncd.service-Q1w2E3");
const QString longFile = QStringLiteral(
    "tarnwick-crash-report-2026-12-15T23-41-07.512Z-pid-48213-with-a-very-long-suffix.tar.gz");
const QString deepPath = QStringLiteral("/tmp/") + longDir + QStringLiteral("/tmp/") + longDir;

QByteArray longListing(const QString &path)
{
    return "OK:{\"path\":\"" + path.toUtf8() + "\",\"parent\":\"/tmp\",\"dirs\":[\"" + path.toUtf8() + "/"
           + longDir.toUtf8() + "\",\"" + path.toUtf8() + "/.X11-unix\"],\"files\":[{\"name\":\""
           + longFile.toUtf8() + "\",\"path\":\"" + path.toUtf8() + "/" + longFile.toUtf8()
           + "\",\"size\":48213,\"modified\":0},{\"name\":\"a\",\"path\":\"" + path.toUtf8()
           + "/a\",\"size\":1,\"modified\":0}]}\n";
}

QString describe(const QWidget *w)
{
    QString name = w->objectName();
    if (name.isEmpty())
        name = QString::fromLatin1(w->metaObject()->className());
    if (auto *l = qobject_cast<const QLabel *>(w))
        name += QStringLiteral(" \"%1\"").arg(l->text().left(40));
    if (auto *b = qobject_cast<const QPushButton *>(w))
        name += QStringLiteral(" \"%1\"").arg(b->text());
    return name;
}

// Whether w sits in the scrolled contents of a scroll area (its place there
// is the scroll area's business, not the screen's).
bool scrolled(const QWidget *w, const QWidget *top)
{
    for (const QWidget *p = w->parentWidget(); p && p != top; p = p->parentWidget())
        if (auto *area = qobject_cast<const QAbstractScrollArea *>(p->parentWidget()))
            if (area->viewport() == p)
                return true;
    return false;
}

// What does not fit in panel on screen: controls outside their parent or
// the screen, labels and buttons whose text is cut, sideways scroll bars.
QStringList misfits(QWidget *panel, QWidget *screen)
{
    QStringList bad;
    const QRect panelOnScreen(panel->mapTo(screen, QPoint()), panel->size());
    if (!screen->rect().contains(panelOnScreen))
        bad << QStringLiteral("panel %1 outside the screen").arg(describe(panel));
    const QList<QWidget *> all = panel->findChildren<QWidget *>();
    for (QWidget *w : all) {
        if (!w->isVisibleTo(panel) || w->isWindow())
            continue;
        if (auto *bar = qobject_cast<QScrollBar *>(w)) {
            if (bar->orientation() == Qt::Horizontal && bar->height() > 0 && bar->maximum() > 0)
                bad << QStringLiteral("horizontal scroll bar under %1").arg(describe(w->parentWidget()->parentWidget()));
            continue;
        }
        if (scrolled(w, panel))
            continue;
        if (!w->parentWidget()->rect().contains(w->geometry()))
            bad << QStringLiteral("%1 leaves %2").arg(describe(w), describe(w->parentWidget()));
        if (!panel->rect().contains(QRect(w->mapTo(panel, QPoint()), w->size())))
            bad << QStringLiteral("%1 leaves the panel").arg(describe(w));
        if (auto *l = qobject_cast<QLabel *>(w); l && !l->text().isEmpty()) {
            const QRect room = l->contentsRect();
            const QFontMetrics fm(l->font());
            if (l->wordWrap()) {
                if (l->heightForWidth(l->width()) > l->height())
                    bad << QStringLiteral("%1 clipped: needs %2 px, has %3")
                               .arg(describe(l))
                               .arg(l->heightForWidth(l->width()))
                               .arg(l->height());
            } else {
                const QStringList lines = l->text().split(QLatin1Char('\n'));
                for (const QString &line : lines)
                    if (fm.horizontalAdvance(line) > room.width())
                        bad << QStringLiteral("%1 clipped: %2 px in %3")
                                   .arg(describe(l))
                                   .arg(fm.horizontalAdvance(line))
                                   .arg(room.width());
                if (fm.height() * lines.size() > room.height() + 1)
                    bad << QStringLiteral("%1 cut at the bottom").arg(describe(l));
            }
        }
        if (auto *b = qobject_cast<QPushButton *>(w); b && !b->text().isEmpty()) {
            if (QFontMetrics(b->font()).horizontalAdvance(b->text()) > b->width())
                bad << QStringLiteral("%1 clipped").arg(describe(b));
        }
    }
    return bad;
}

struct Stage {
    test::ShotStage shot;
    test::FakeDesktop desktop;
    FileTransferServer commands{[] {
        FileTransferServer::Options o;
        o.filePort = 0;
        o.commandPort = 0;
        o.bindAddress = QHostAddress::LocalHost;
        return o;
    }()};
    bool ready = false;
    bool holdDownload = true;

    Stage()
    {
        desktop.home = deepPath;
        desktop.answer = [this](const QByteArray &word, const QString &path) -> test::FakeDesktop::Reply {
            if (word == "TWLIST")
                return {longListing(path)};
            if (holdDownload) // stays part-way: the progress panel stays up
                return {"OK:{\"size\":1000000}\n" + QByteArray(1000, 'x'), false};
            return {"OK:{\"size\":3}\nabc"};
        };
        if (!desktop.ok || !QCoro::waitFor(commands.start()).isEmpty())
            return;
        ready = shot.start([this](TrackpadScreen &screen) {
            screen.setToolPanelFactory([this](TWTool tool, ConnectionService &c, std::function<void()> close) {
                FileTransferClient::Options o;
                o.host = QStringLiteral("127.0.0.1");
                o.filePort = desktop.port();
                o.commandPort = commands.commandPort();
                QWidget *panel = nullptr;
                if (tool == TWTool::files) {
                    auto *files = new FilesTool(c, std::move(close), o);
                    files->setDownloadFolder(downloads.path());
                    files->setOpenUrl([](const QUrl &) { return true; });
                    panel = files;
                } else if (tool == TWTool::terminal) {
                    auto *terminal = new TerminalTool(c, std::move(close));
                    terminal->setClientOptions(o);
                    panel = terminal;
                }
                return panel;
            });
        });
    }
    QTemporaryDir downloads;
};

} // namespace

class TestToolLayout : public QObject {
    Q_OBJECT
private:
    void look(Stage &stage, const QString &what)
    {
        QWidget *screen = stage.shot.screen.get();
        QWidget *panel = stage.shot.screen->toolPanel();
        QVERIFY(panel);
        // as on screen: the layouts have taken in what changed
        QVERIFY(test::postedEventsRan());
        screen->grab().save(test::shotsFolder() + QStringLiteral("/layout_%1_%2x%3.png")
                                                      .arg(what)
                                                      .arg(screen->width())
                                                      .arg(screen->height()));
        const QStringList bad = misfits(panel, screen);
        QVERIFY2(bad.isEmpty(), qPrintable(what + QStringLiteral(": ") + bad.join(QStringLiteral("; "))));
    }

private slots:
    void sizes_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("small phone") << QSize(360, 640);
        QTest::newRow("big phone") << QSize(412, 915);
        QTest::newRow("desktop window") << QSize(800, 600);
    }

    void filesTool_data() { sizes_data(); }
    void filesTool()
    {
        QFETCH(QSize, size);
        Stage stage;
        QVERIFY(stage.ready);
        stage.shot.screen->resize(size);
        stage.shot.screen->openTool(TWTool::files);
        auto *files = qobject_cast<FilesTool *>(stage.shot.screen->toolPanel());
        QVERIFY(files);
        QTRY_VERIFY_WITH_TIMEOUT(files->listing() && !files->isLoading(), 15000);
        QCOMPARE(files->listing()->path, deepPath);
        // the location is cut, in the middle: its start and its end show
        const QString shown = files->findChild<QLabel *>(QStringLiteral("location"))->text();
        QVERIFY(shown.size() < deepPath.size());
        QVERIFY(shown.startsWith(QStringLiteral("/tmp/")));
        QVERIFY(shown.endsWith(deepPath.right(3)));
        // the controls the long names used to push away are there to tap
        for (const char *name : {"upButton", "homeButton", "rootButton", "refreshButton", "sendButton",
                                 "newFolderButton"})
            QVERIFY2(files->findChild<QPushButton *>(QString::fromLatin1(name))->isVisible(), name);
        const QRect rename = files->renameRect(longFile);
        QVERIFY(!rename.isEmpty());
        QVERIFY(files->listView()->viewport()->rect().contains(rename));
        look(stage, QStringLiteral("files"));
        if (QTest::currentTestFailed())
            return;

        // a long name downloading: the progress panel
        files->_downloadFile(files->listing()->files.first());
        QTRY_VERIFY_WITH_TIMEOUT(files->findChild<QLabel *>(QStringLiteral("progressLabel"))->isVisible(), 15000);
        look(stage, QStringLiteral("files_progress"));
        if (QTest::currentTestFailed())
            return;

        // and the message of a finished one, with its action, in a tool
        // picked from the toolbox as a finger would
        stage.shot.screen->_closeTool();
        stage.holdDownload = false;
        stage.shot.screen->_openToolbox();
        auto *sheet = qobject_cast<ToolboxSheet *>(stage.shot.screen->toolbox());
        QVERIFY(sheet);
        for (ToolCell *cell : sheet->cells())
            if (cell->label() == toolLabel(TWTool::files))
                QTest::mouseClick(cell, Qt::LeftButton);
        QTRY_VERIFY(qobject_cast<FilesTool *>(stage.shot.screen->toolPanel()));
        files = qobject_cast<FilesTool *>(stage.shot.screen->toolPanel());
        QTRY_VERIFY_WITH_TIMEOUT(files->listing() && !files->isLoading(), 15000);
        files->_downloadFile(files->listing()->files.first());
        QTRY_VERIFY_WITH_TIMEOUT(files->findChild<QLabel *>(QStringLiteral("toast"))->isVisible(), 15000);
        look(stage, QStringLiteral("files_saved"));
        // nothing lies over the message: what is on top at its middle is it
        QWidget *bar = files->findChild<QWidget *>(QStringLiteral("toastBar"));
        QWidget *screen = stage.shot.screen.get();
        QWidget *top = screen->childAt(bar->mapTo(screen, bar->rect().center()));
        QVERIFY2(top == bar || bar->isAncestorOf(top), qPrintable(top ? describe(top) : QStringLiteral("nothing")));
    }

    void terminalTool_data() { sizes_data(); }
    void terminalTool()
    {
        QFETCH(QSize, size);
        Stage stage;
        QVERIFY(stage.ready);
        stage.shot.screen->resize(size);
        stage.shot.screen->openTool(TWTool::terminal);
        auto *terminal = qobject_cast<TerminalTool *>(stage.shot.screen->toolPanel());
        QVERIFY(terminal);
        look(stage, QStringLiteral("terminal_empty"));
        if (QTest::currentTestFailed())
            return;
        terminal->_run(QStringLiteral("echo short; printf '%0300d\\n' 7; echo " ) + longFile);
        QTRY_VERIFY_WITH_TIMEOUT(!terminal->isRunning(), 15000);
        terminal->_run(QStringLiteral("echo begun; sleep 60"));
        QTRY_VERIFY_WITH_TIMEOUT(terminal->output().endsWith(QStringLiteral("begun")), 15000);
        QVERIFY(terminal->findChild<QPushButton *>(QStringLiteral("stopButton"))->isVisible());
        look(stage, QStringLiteral("terminal_running"));
        terminal->stop();
        QTRY_VERIFY_WITH_TIMEOUT(!terminal->isRunning(), 15000);
    }
};

QTEST_MAIN(TestToolLayout)
#include "tst_tool_layout.moc"
