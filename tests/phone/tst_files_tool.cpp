// The files tool against the real file server on loopback, serving a
// temporary folder; the picker and the name dialog are handed in.
#include "ui/phone/tools/files_tool.h"
#include "ui/phone/tools/files_tool_rows.h"
#include "ui/widgets/safe_name.h"
#include "phone/connection_service.h"
#include "desktop/files/file_transfer_server.h"
#include "../files/fake_desktop.h"
#include "test_helpers.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTextLayout>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace tw::test {
// On a failed open, QVERIFY records the failure and returns from this helper only, so the calling
// test keeps running with the file unwritten.
inline void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}
// A file that cannot be opened reads back as the marker "(missing)" rather than as empty bytes, so
// a content comparison fails with a readable value.
inline QByteArray readBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}
} // namespace tw::test

namespace {

// Picker given to the tool: each call counts itself in opened and returns whatever next holds. An
// empty next is what the tests use for a pick the user backed out of.
struct ListPicker : FilePicker {
    std::optional<QList<PickedFile>> next;
    int opened = 0;
    std::optional<QList<PickedFile>> pickFiles(QWidget *) override
    {
        ++opened;
        return next;
    }
};

// Runs a real FileTransferServer on loopback, points client options at it, at a closed port, or at
// a FakeDesktop's port, and builds the tool. tool is declared after connection and picker, which
// it is handed, so it is destroyed before them.
struct Fixture {
    // Folder the server serves and names as the desktop's home.
    QTemporaryDir served;
    // Plays the phone's own storage: downloads land in its TW_Downloads, and files to send are
    // written here.
    QTemporaryDir phone;
    std::unique_ptr<FileTransferServer> server;
    ConnectionService connection;
    ListPicker picker;
    std::unique_ptr<FilesTool> tool;
    bool started = false;

    // root: what the server lists for the empty path (the served folder when empty);
    // fakePort: a fake desktop's port to use instead of the real server
    explicit Fixture(bool reachable = true, const QString &root = {}, quint16 fakePort = 0)
    {
        // Port 0 lets the system choose free ports, which filePort() and commandPort() report once
        // the server has started.
        FileTransferServer::Options so;
        so.filePort = 0;
        so.commandPort = 0;
        so.bindAddress = QHostAddress::LocalHost;
        so.rootPath = root.isEmpty() ? served.path() : root;
        // Home is always the served folder, so with root "/" the tool still opens there while the
        // root button lists the whole filesystem.
        so.homePath = served.path();
        server = std::make_unique<FileTransferServer>(so);
        // waitFor turns the event loop until start() finishes; an empty result counts as started.
        started = QCoro::waitFor(server->start()).isEmpty();
        FileTransferClient::Options o;
        o.host = QStringLiteral("127.0.0.1");
        o.filePort = server->filePort();
        o.commandPort = server->commandPort();
        // Only the file port is redirected; the command port still names the real server. Listing,
        // home, rename and download requests all reach a FakeDesktop this way.
        if (fakePort)
            o.filePort = fakePort;
        if (!reachable) {
            // Binding port 0 yields a number that was free a moment ago. The server goes out of
            // scope at the end of the block, so connections to that port are refused rather than
            // reaching some unrelated service.
            QTcpServer gone;
            gone.listen(QHostAddress::LocalHost, 0);
            o.filePort = gone.serverPort(); // closed again below: nobody answers there
        }
        // Stored before open(), which reads options each time it builds a tool.
        options = o;
        open();
    }

    // The tool as the trackpad makes it each time it is picked.
    void open()
    {
        // The new tool is built before the old one is released by the assignment, so reopening
        // keeps one tool alive throughout.
        tool = std::make_unique<FilesTool>(connection, [] {}, options, &picker);
        // The folder need not exist: the download tests here find their files in it without
        // creating it first.
        tool->setDownloadFolder(phone.filePath("TW_Downloads"));
        // Records each URL instead of launching anything, and reports success.
        tool->setOpenUrl([this](const QUrl &url) {
            opened << url;
            return true;
        });
        // Showing the tool at a phone-sized width matters because visibility checks, row
        // rectangles and the toast layout checks all depend on real geometry.
        tool->resize(412, 640);
        tool->show();
    }
    FileTransferClient::Options options;
    QList<QUrl> opened;

    // QTRY turns the event loop while it polls. The condition holds at once if nothing is running,
    // so it is only a wait after something has been started.
    void settle() { QTRY_VERIFY_WITH_TIMEOUT(!tool->isLoading() && !tool->isBusy(), 15000); }
    // name is relative to the served folder; any subfolder in it must be created first, as the
    // navigation test does.
    void write(const QString &name, const QByteArray &data)
    {
        QFile f(served.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    // findChild by object name returns null when absent, and the tests dereference the result
    // directly.
    QPushButton *button(const QString &name) const { return tool->findChild<QPushButton *>(name); }
    QLabel *label(const QString &name) const { return tool->findChild<QLabel *>(name); }

    // Taps the entry's row, or its rename chip, the way a finger would.
    void tapRow(const QString &name)
    {
        // An empty rectangle means the entry is not listed; QVERIFY2 then reports the name. The
        // click lands at the centre in viewport coordinates, going through the view's own mouse
        // handling.
        const QRect r = tool->rowRect(name);
        QVERIFY2(!r.isEmpty(), qPrintable(name));
        QTest::mouseClick(tool->listView()->viewport(), Qt::LeftButton, {}, r.center());
    }
    void tapRename(const QString &name)
    {
        const QRect r = tool->renameRect(name);
        QVERIFY2(!r.isEmpty(), qPrintable(name));
        QTest::mouseClick(tool->listView()->viewport(), Qt::LeftButton, {}, r.center());
    }
    bool rowEnabled(const QString &name) const
    {
        // rowOf gives a negative row for a name that is not listed, which counts as disabled here.
        const int row = tool->rows()->rowOf(name);
        return row >= 0 && (tool->rows()->flags(tool->rows()->index(row)) & Qt::ItemIsEnabled);
    }
    // The listed names, as the view's model holds them.
    QStringList rowNames() const
    {
        QStringList names;
        for (int row = 0; row < tool->rows()->rowCount(); ++row)
            names << tool->rows()->index(row).data().toString();
        return names;
    }
};

// The x position of each of text's characters as laid out: whether the text
// reads left to right around an inserted name.
QList<qreal> caretPositions(const QString &text)
{
    QTextLayout layout(text);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(10000);
    layout.endLayout();
    QList<qreal> xs;
    for (int i = 0; i <= text.size(); ++i)
        xs << line.cursorToX(i);
    return xs;
}

} // namespace

// Each slot ending in _data supplies rows to the slot of the same name without it, which QTest
// runs once per row.
class TestFilesTool : public QObject {
    Q_OBJECT
private slots:
    // Rows sit on both sides of each 1024 step. Below 1024 bytes the count is shown whole; above,
    // one decimal. 1048575 bytes is 1023.999 KB and shows as "1024.0 KB", so the unit is chosen
    // before rounding. 5905580032 is 5.5 × 1073741824, giving "5.5 GB".
    void formatSize_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << "0 B";
        QTest::newRow("1023") << qint64(1023) << "1023 B";
        QTest::newRow("1024") << qint64(1024) << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << "1.5 KB";
        QTest::newRow("1048575") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1048576") << qint64(1048576) << "1.0 MB";
        QTest::newRow("1073741823") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("1073741824") << qint64(1073741824) << "1.0 GB";
        QTest::newRow("5.5 GiB") << qint64(5905580032) << "5.5 GB";
    }
    void formatSize()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(FilesTool::_formatSize(bytes), text);
    }

    // With nothing listening, the location keeps its loading text, no listing is kept, and the
    // content area shows unreachableText. The one toast carries a reason after its prefix. Home
    // starts a fresh attempt at once, and its failure adds a second toast.
    void unreachableThenHomeRetries()
    {
        Fixture f(false);
        QCOMPARE(f.tool->locationText(), QStringLiteral("Loading…"));
        f.settle();
        QCOMPARE(f.tool->locationText(), QStringLiteral("Loading…"));
        QVERIFY(!f.tool->listing());
        QCOMPARE(f.tool->findChild<QLabel *>(QStringLiteral("contentMessage"))->text(), FilesTool::unreachableText);
        QCOMPARE(f.tool->toasts.size(), 1);
        QVERIFY(f.tool->toasts.first().startsWith(QStringLiteral("Could not reach PC: ")));
        QVERIFY(f.tool->toasts.first().size() > QStringLiteral("Could not reach PC: ").size());
        f.button("homeButton")->click();
        QVERIFY(f.tool->isLoading());
        f.settle();
        QCOMPARE(f.tool->toasts.size(), 2); // tried again
    }

    // Root "/" on the server makes the root button list the filesystem root. There, only Up is
    // off; sending and new folder stay available.
    void rootShowsSlashWithUpDisabled()
    {
        Fixture f(true, QStringLiteral("/"));
        QVERIFY(f.started);
        f.settle();
        f.button("rootButton")->click();
        f.settle();
        QVERIFY(f.tool->listing());
        QCOMPARE(f.tool->locationText(), QStringLiteral("/"));
        QVERIFY(!f.button("upButton")->isEnabled());
        QVERIFY(f.button("sendButton")->isEnabled());
        QVERIFY(f.button("newFolderButton")->isEnabled());
    }

    void navigationDownloadAndBusy()
    {
        Fixture f;
        QDir(f.served.path()).mkdir(QStringLiteral("sub"));
        f.write(QStringLiteral("sub/data.bin"), QByteArray(3 * 1024 * 1024, 'x'));
        f.settle();
        f.tapRow(QStringLiteral("sub"));
        f.settle();
        // Paths are compared as QDir, which compares canonical paths when both exist, so a
        // temporary folder reached through a symlink still matches.
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.filePath("sub")));
        QVERIFY(f.button("upButton")->isEnabled());
        QVERIFY(f.rowEnabled(QStringLiteral("data.bin")));
        // The tap starts the download, and the busy checks that follow run before the event loop
        // turns again.
        f.tapRow(QStringLiteral("data.bin"));
        // while it runs every control is off, and a second tap does nothing
        QVERIFY(f.tool->isBusy());
        QCOMPARE(f.tool->progressLabel(), QStringLiteral("Downloading data.bin…"));
        for (const char *name : {"upButton", "homeButton", "refreshButton", "sendButton", "newFolderButton"})
            QVERIFY2(!f.button(QString::fromLatin1(name))->isEnabled(), name);
        QVERIFY(!f.rowEnabled(QStringLiteral("data.bin")));
        // Counts dialog openings; a rename chip or row tap made while busy must open none.
        int asked = 0;
        f.tool->setAskText([&](const QString &, const QString &, const QString &, const QString &) {
            ++asked;
            return std::optional<QString>();
        });
        f.tapRename(QStringLiteral("data.bin"));
        f.tapRow(QStringLiteral("data.bin"));
        QCOMPARE(asked, 0);
        // Navigation asked for while a download runs is ignored: no load starts.
        f.tool->_goTo(QString());
        QVERIFY(!f.tool->isLoading());
        f.settle();
        // The saved message names the download folder, so the user knows where the file went.
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Saved \"data.bin\" to this phone, in ")
                                            + f.phone.filePath("TW_Downloads"));
        QCOMPARE(QFileInfo(f.phone.filePath("TW_Downloads/data.bin")).size(), 3 * 1024 * 1024);
        // Up after the download leads back to the served folder, so navigation works again once
        // busy ends.
        f.button("upButton")->click();
        f.settle();
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.path()));
    }

    void sendingThreeFiles_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("ending");
        // The two rows check the plural and singular wording of the final toast.
        QTest::newRow("three") << 3 << "Sent 3 files to ";
        QTest::newRow("one") << 1 << "Sent 1 file to ";
    }
    void sendingThreeFiles()
    {
        QFETCH(int, count);
        QFETCH(QString, ending);
        Fixture f;
        QDir(f.served.path()).mkdir(QStringLiteral("in"));
        f.settle();
        f.tapRow(QStringLiteral("in"));
        f.settle();
        QList<PickedFile> picked;
        QStringList expectedLabels{QStringLiteral("Sending files…")};
        // File i holds 1000·i bytes of the letter 'a'+i, so each arrival can be checked by size;
        // the expected labels are one general label, then "(i/count)" per file in pick order.
        for (int i = 1; i <= count; ++i) {
            const QString name = QStringLiteral("part%1.txt").arg(i);
            QFile file(f.phone.filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(1000 * i, char('a' + i)));
            file.close();
            picked.append({file.fileName(), name});
            expectedLabels << QStringLiteral("Sending (%1/%2) %3…").arg(i).arg(count).arg(name);
        }
        f.picker.next = picked;
        // Only labels shown during this send are compared.
        f.tool->labelsSeen.clear();
        f.button("sendButton")->click();
        f.settle();
        QCOMPARE(f.tool->labelsSeen, expectedLabels);
        QCOMPARE(f.tool->toasts.last(), ending + f.tool->listing()->path);
        // Polled because the refreshed listing that holds the new files may arrive after settle
        // returns.
        QTRY_COMPARE_WITH_TIMEOUT(f.tool->listing()->files.size(), qsizetype(count), 10000);
        for (int i = 1; i <= count; ++i)
            QCOMPARE(QFileInfo(f.served.filePath(QStringLiteral("in/part%1.txt").arg(i))).size(), 1000 * i);
    }

    void cancelledOrUnreadablePicks()
    {
        Fixture f;
        QDir(f.served.path()).mkdir(QStringLiteral("in"));
        f.settle();
        f.tapRow(QStringLiteral("in"));
        f.settle();
        const int toasts = int(f.tool->toasts.size());
        // A cancelled pick sends nothing, shows no toast, and leaves the tool idle.
        f.picker.next.reset();
        f.button("sendButton")->click();
        QCOMPARE(f.tool->toasts.size(), toasts);
        QVERIFY(!f.tool->isBusy());
        // A picked file that cannot be read is reported at once with one toast, and the tool does
        // not go busy.
        f.picker.next = QList<PickedFile>{{f.phone.filePath("missing.txt"), QStringLiteral("missing.txt")}};
        f.button("sendButton")->click();
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Could not read those files."));
        QVERIFY(!f.tool->isBusy());
    }


    // A folder of 100 000 entries from a desktop: the tool keeps the first
    // ones, says so, keeps the event loop turning while the listing arrives,
    // and the kept rows still act.
    void bigFolderIsCappedAndTheLoopTurns()
    {
        test::FakeDesktop desktop;
        QVERIFY(desktop.ok);
        // 1000 folders and 99000 files, named d0000… and f000000…. Any request other than a
        // listing gets a five-byte download of "hello".
        const QByteArray listing = test::FakeDesktop::bigListing(QStringLiteral("/big"), 1000, 99000);
        desktop.answer = [&](const QByteArray &word, const QString &) -> test::FakeDesktop::Reply {
            if (word == "TWLIST")
                return {listing};
            return {"OK:{\"size\":5}\nhello"};
        };
        // The zero-interval timer fires each time the event loop turns. Ticks count only once seen
        // is set, so the loop turned by server start-up inside Fixture is not counted.
        int ticks = 0;
        FilesTool *seen = nullptr;
        QTimer ticker;
        ticker.setInterval(0);
        connect(&ticker, &QTimer::timeout, [&] {
            if (seen && seen->isLoading())
                ++ticks;
        });
        ticker.start();
        Fixture f(true, {}, desktop.port());
        seen = f.tool.get();
        QVERIFY(f.tool->isLoading());
        QTRY_VERIFY_WITH_TIMEOUT(!f.tool->isLoading(), 60000);
        ticker.stop();
        // about 10 MB arrive in chunks of at most 256 KiB, the loop turning between them
        QVERIFY2(ticks >= 10, qPrintable(QString::number(ticks)));
        QVERIFY(f.tool->listing());
        QCOMPARE(f.tool->listing()->totalEntries, qint64(100000));
        // maxEntries is 10000: all 1000 folders are kept, then files up to the cap, 9000 of them,
        // so the last kept row is f008999.
        QCOMPARE(f.tool->rows()->rowCount(), int(FilesTool::maxEntries));
        QCOMPARE(f.tool->listing()->dirs.size(), qsizetype(1000));
        QCOMPARE(f.tool->listing()->files.size(), FilesTool::maxEntries - 1000);
        QVERIFY(f.label("listingNotice")->isVisible());
        QCOMPARE(f.label("listingNotice")->text(), QStringLiteral("Showing the first 10000 of 100000 entries."));
        const QStringList names = f.rowNames();
        QCOMPARE(names.first(), QStringLiteral("d0000"));
        QCOMPARE(names.last(), QStringLiteral("f008999"));

        // the last kept row, far below the first screen, downloads
        f.tapRow(QStringLiteral("f008999"));
        QVERIFY(f.tool->isBusy());
        f.settle();
        QVERIFY(f.tool->toasts.last().startsWith(QStringLiteral("Saved \"f008999\" to this phone, in ")));
        QFile saved(f.phone.filePath("TW_Downloads/f008999"));
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("hello"));
        // and a folder row opens its folder
        f.tapRow(QStringLiteral("d0999"));
        f.settle();
        // The folder row's request names the folder under the listed path.
        QCOMPARE(desktop.requests.last(), QStringLiteral("TWLIST /big/d0999"));
    }

    // A listing that fails part-way leaves the folder on screen as it was.
    void brokenListingKeepsThePreviousFolder()
    {
        test::FakeDesktop desktop;
        QVERIFY(desktop.ok);
        // Home answers /ok with 2 folders and 3 files, five rows. Any other path gets half of a
        // listing, cut mid-stream.
        desktop.answer = [&](const QByteArray &, const QString &path) -> test::FakeDesktop::Reply {
            if (path == QStringLiteral("/ok"))
                return {test::FakeDesktop::bigListing(QStringLiteral("/ok"), 2, 3)};
            QByteArray cut = test::FakeDesktop::bigListing(QStringLiteral("/cut"), 5000, 5000);
            return {cut.left(cut.size() / 2)};
        };
        desktop.home = QStringLiteral("/ok");
        Fixture f(true, {}, desktop.port());
        f.settle();
        QCOMPARE(f.tool->rows()->rowCount(), 5);
        f.tapRow(QStringLiteral("d0001"));
        f.settle();
        // The broken reply is reported like an unreachable desktop, and the previous path, rows
        // and hidden notice all stay as they were.
        QVERIFY(f.tool->toasts.last().startsWith(QStringLiteral("Could not reach PC: ")));
        QCOMPARE(f.tool->listing()->path, QStringLiteral("/ok"));
        QCOMPARE(f.rowNames(), (QStringList{"d0000", "d0001", "f000000", "f000001", "f000002"}));
        QVERIFY(!f.label("listingNotice")->isVisible());
    }

    // A desktop that stops part-way through a download, or a phone killed
    // during one, leaves nothing under the file's name.
    void cutDownloadLeavesNoFile()
    {
        test::FakeDesktop desktop;
        QVERIFY(desktop.ok);
        // The header promises 3 MiB but only 1 MiB follows, so the client sees the connection
        // close early.
        QByteArray download = "OK:{\"size\":3145728}\n" + QByteArray(1048576, 'n');
        desktop.answer = [&](const QByteArray &word, const QString &) -> test::FakeDesktop::Reply {
            if (word == "TWLIST")
                return {"OK:{\"path\":\"/d\",\"parent\":\"/\",\"dirs\":[],\"files\":[{\"name\":\"big.bin\","
                        "\"path\":\"/d/big.bin\",\"size\":3145728,\"modified\":0}]}\n"};
            return {download};
        };
        Fixture f(true, {}, desktop.port());
        const QString folder = f.phone.filePath("TW_Downloads");
        // Leftovers are only checked when the folder already exists, so it is made before the tool
        // is pointed at it again.
        QVERIFY(QDir().mkpath(folder));
        // what a phone killed during an earlier download left, beside a file of ours
        test::writeBytes(folder + "/.big.bin.5e1f00d.twpart", QByteArray(4096, 'k'));
        test::writeBytes(folder + "/big.bin", "the old, complete big.bin");
        f.tool->setDownloadFolder(folder); // as at the tool's start
        // Hidden files are listed too, so this shows the leftover part file is gone while the
        // user's big.bin is kept.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin"});
        f.settle();

        f.tapRow(QStringLiteral("big.bin"));
        f.settle();
        // The failure message reports bytes received against bytes promised.
        QCOMPARE(f.tool->toasts.last(),
                 QStringLiteral("Download failed: Connection closed early (1048576/3145728 bytes)"));
        // After the failed download the folder still holds only the old big.bin with its old
        // content, and no partial file.
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin"});
        QCOMPARE(test::readBytes(folder + "/big.bin"), QByteArray("the old, complete big.bin"));

        // a complete one replaces it
        download = "OK:{\"size\":3145728}\n" + QByteArray(3145728, 'c');
        f.tapRow(QStringLiteral("big.bin"));
        f.settle();
        QVERIFY(f.tool->toasts.last().startsWith(QStringLiteral("Saved \"big.bin\" to this phone")));
        QCOMPARE(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"big.bin"});
        QCOMPARE(test::readBytes(folder + "/big.bin"), QByteArray(3145728, 'c'));
    }

    // Names from the desktop are shown as they are: not as markup, and not
    // able to turn the text around them.
    void hostileNamesShowAsPlainText()
    {
        const QString markup = QStringLiteral("<b>html</b><img src=x>");
        // U+202E is the right-to-left override; unguarded, it would reverse the text after it.
        const QString reversed = QString(QChar(0x202E)) + QStringLiteral("gpj.exe");
        test::FakeDesktop desktop;
        QVERIFY(desktop.ok);
        desktop.answer = [&](const QByteArray &word, const QString &) -> test::FakeDesktop::Reply {
            if (word == "TWLIST")
                return {"OK:{\"path\":\"/<i>x</i>\",\"parent\":\"/\",\"dirs\":[],\"files\":[{\"name\":\""
                        + markup.toUtf8() + "\",\"path\":\"/h/a.bin\",\"size\":2,\"modified\":0},{\"name\":\""
                        + reversed.toUtf8() + "\",\"path\":\"/h/b.bin\",\"size\":2,\"modified\":0}]}\n"};
            return {"OK:{\"size\":2}\nhi"};
        };
        Fixture f(true, {}, desktop.port());
        f.settle();
        QCOMPARE(f.label("location")->textFormat(), Qt::PlainText);
        // Only the start is checked; the point is that the tags are shown as characters.
        QVERIFY(f.label("location")->text().startsWith(QStringLiteral("/<i>x")));
        f.tapRow(markup);
        f.settle();
        // The folder is put in native form here, unlike the other tests; on systems using "/" both
        // forms are the same.
        const QString saved = QStringLiteral("Saved \"") + markup + QStringLiteral("\" to this phone, in ")
                              + QDir::toNativeSeparators(f.phone.filePath("TW_Downloads"));
        QCOMPARE(f.tool->toasts.last(), saved);
        QLabel *toast = f.label("toast");
        QVERIFY(toast->isVisible());
        QCOMPARE(toast->textFormat(), Qt::PlainText);
        QCOMPARE(toast->text(), saved);

        // the override is shown, not obeyed, in the row and in the message
        const int row = f.tool->rows()->rowOf(reversed);
        QCOMPARE(f.tool->rows()->index(row).data(Qt::AccessibleTextRole).toString(),
                 QStringLiteral("[RLO]gpj.exe, 2 B"));
        f.tapRow(reversed);
        f.settle();
        QVERIFY(f.tool->toasts.last().startsWith(QStringLiteral("Saved \"[RLO]gpj.exe\" to this phone, in ")));
        // every label that can show the desktop's text
        for (const char *name : {"location", "toast", "contentMessage", "listingNotice", "progressLabel"}) {
            QVERIFY2(f.label(QString::fromLatin1(name)), name);
            QVERIFY2(f.label(QString::fromLatin1(name))->textFormat() == Qt::PlainText, name);
        }
    }

    void safeName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        // FSI and PDI, the first-strong and pop directional isolates, which safeName wraps around
        // names containing right-to-left text.
        const QChar fsi(0x2068), pdi(0x2069);
        QTest::newRow("plain") << "studio" << "studio";
        QTest::newRow("markup stays text") << "<b>x</b>" << "<b>x</b>";
        QTest::newRow("accents") << QString::fromUtf8("Zoë's Mac") << QString::fromUtf8("Zoë's Mac");
        QTest::newRow("override") << QString(QChar(0x202E)) + "cba" << "[RLO]cba";
        // Embedding controls, marks and isolates are all replaced by bracketed tags, so none can
        // act on the text around the name.
        QTest::newRow("embedding and pop") << QString(QChar(0x202B)) + "a" + QChar(0x202C) << "[RLE]a[PDF]";
        // A raw PDI in a name would close an isolate safeName opened; as a tag it cannot.
        QTest::newRow("isolates cannot close ours") << QString(QChar(0x2069)) + "a" + QChar(0x2066)
                                                    << "[PDI]a[LRI]";
        QTest::newRow("marks") << QString(QChar(0x200F)) + "a" + QChar(0x200E) << "[RLM]a[LRM]";
        // Line feed and tab become the visible control pictures U+240A and U+2409, keeping the
        // name on one line.
        QTest::newRow("line feed and tab") << "a\nb\tc" << QString("a") + QChar(0x240A) + "b" + QChar(0x2409) + "c";
        QTest::newRow("right to left is isolated") << QString::fromUtf8("שלום 12")
                                                   << fsi + QString::fromUtf8("שלום 12") + pdi;
        // Both rules apply together: the override becomes a tag and the right-to-left text is
        // isolated.
        QTest::newRow("override inside right to left")
            << QString::fromUtf8("א") + QChar(0x202D) + "b" << fsi + QString::fromUtf8("א") + "[LRO]b" + pdi;
    }
    void safeName()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QCOMPARE(tw::safeName(name), shown);
    }

    // Laid out inside our message, a hostile name leaves the message reading
    // left to right around it; the same name inserted raw does not.
    void safeNameKeepsTheMessageInOrder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("override") << QString(QChar(0x202E)) + "abc";
        QTest::newRow("override in Hebrew") << QString(QChar(0x202E)) + QString::fromUtf8("שלום");
        QTest::newRow("embedding left open") << QString(QChar(0x202B)) + QString::fromUtf8("שלום");
    }
    void safeNameKeepsTheMessageInOrder()
    {
        QFETCH(QString, name);
        const QString prefix = QStringLiteral("Saved \"");
        const QString suffix = QStringLiteral("\" to this phone 12 KB");
        // Insertion counts as in order when cursor positions rise strictly through the suffix and
        // the prefix, and every prefix position lies left of the suffix's start. from is the
        // cursor position where the suffix begins.
        auto inOrder = [&](const QString &inserted) {
            const QString text = prefix + inserted + suffix;
            const QList<qreal> xs = caretPositions(text);
            const int from = int(prefix.size() + inserted.size());
            for (int i = from; i < text.size(); ++i)
                if (!(xs[i] < xs[i + 1]))
                    return false;
            for (int i = 0; i < prefix.size(); ++i)
                if (!(xs[i] < xs[i + 1]) || xs[i] >= xs[from])
                    return false;
            return true;
        };
        // The raw name must fail, so a pass for the safe form shows safeName made the difference.
        QVERIFY(!inOrder(name)); // the case is real: raw, it turns the message around
        QVERIFY(inOrder(tw::safeName(name)));
    }

    // The tool opens in the desktop user's home, Home goes back there, "/"
    // lists the root, and a tool opened again shows the folder left last.
    void opensInHomeAndRemembersTheFolder()
    {
        // Root "/" with home at the served folder tells the home listing apart from the root
        // listing.
        Fixture f(true, QStringLiteral("/"));
        QDir(f.served.path()).mkpath(QStringLiteral("sub/deeper"));
        f.settle();
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.path()));
        f.tapRow(QStringLiteral("sub"));
        f.settle();
        f.tapRow(QStringLiteral("deeper"));
        f.settle();
        const QString deeper = f.tool->listing()->path;
        QCOMPARE(QDir(deeper), QDir(f.served.filePath("sub/deeper")));

        // Destroying the tool and building a new one plays closing and reopening the tool; the
        // remembered folder outlives the FilesTool object.
        f.tool.reset(); // closed
        f.open();
        QVERIFY(f.tool->isLoading());
        f.settle();
        QCOMPARE(f.tool->listing()->path, deeper);
        QCOMPARE(f.tool->toasts, QStringList());

        f.button("homeButton")->click();
        f.settle();
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.path()));
        f.button("rootButton")->click();
        f.settle();
        QCOMPARE(f.tool->locationText(), QStringLiteral("/"));
        // At the filesystem root the listing has no parent.
        QCOMPARE(f.tool->listing()->parent, std::nullopt);

        // a remembered folder that has gone meanwhile: home again, quietly
        f.tool->_goTo(deeper);
        f.settle();
        f.tool.reset();
        QVERIFY(QDir(f.served.filePath("sub")).removeRecursively());
        f.open();
        f.settle();
        // A remembered folder that has gone falls back to home without any toast.
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.path()));
        QCOMPARE(f.tool->toasts, QStringList());
    }

    // A folder asked for while the home folder is still on its way is what
    // stays on screen: the older request's result is dropped.
    void theNewestListingWins()
    {
        Fixture f;
        QDir(f.served.path()).mkdir(QStringLiteral("sub"));
        // The constructor has already asked for home, so the second request is sent while the
        // first is pending.
        QVERIFY(f.tool->isLoading()); // asking for the home folder
        f.tool->_goTo(f.served.filePath("sub"));
        f.settle();
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.filePath("sub")));
        // sentinel: requests sent after the tool's have been answered
        FileTransferClient sentinel(f.options);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(QCoro::waitFor(sentinel.listFiles(f.served.path())).path, f.served.path());
        QVERIFY(test::postedEventsRan());
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.filePath("sub")));
        QVERIFY(!f.tool->isLoading());
    }

    // A desktop that does not know the home request is browsed from "/".
    void olderDesktopOpensAtTheRoot()
    {
        test::FakeDesktop desktop;
        QVERIFY(desktop.ok);
        desktop.answer = [&](const QByteArray &, const QString &path) -> test::FakeDesktop::Reply {
            // Every request, home included, gets a one-folder, one-file listing of the path it
            // names.
            return {test::FakeDesktop::bigListing(path, 1, 1)};
        };
        Fixture f(true, {}, desktop.port());
        f.settle();
        // Exactly one home request, then one listing of "/", with no error toast.
        QCOMPARE(desktop.requests, (QStringList{"TWHOME", "TWLIST /"}));
        QCOMPARE(f.tool->listing()->path, QStringLiteral("/"));
        QCOMPARE(f.tool->toasts, QStringList());
    }

    // A name that the desktop would cut down to its last part is refused on
    // the phone, with the reason, and nothing is sent.
    void namesWithSeparatorsAreRefused_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("reason");
        QTest::newRow("slash") << "bad/name" << "A name cannot contain \"/\".";
        QTest::newRow("backslash") << "bad\\name" << "A name cannot contain \"\\\".";
        QTest::newRow("NUL") << QString("bad") + QChar(0) + "name" << "A name cannot contain a NUL character.";
        // Surrounding spaces are trimmed before the check, so " .. " is refused as "..".
        QTest::newRow("dot dot") << " .. " << "A name cannot be \".\" or \"..\".";
    }
    void namesWithSeparatorsAreRefused()
    {
        QFETCH(QString, answer);
        QFETCH(QString, reason);
        test::FakeDesktop desktop;
        QVERIFY(desktop.ok);
        desktop.home = QStringLiteral("/d");
        desktop.answer = [&](const QByteArray &word, const QString &) -> test::FakeDesktop::Reply {
            if (word == "TWLIST")
                return {"OK:{\"path\":\"/d\",\"parent\":\"/\",\"dirs\":[],\"files\":[{\"name\":\"a.txt\","
                        "\"path\":\"/d/a.txt\",\"size\":1,\"modified\":0}]}\n"};
            return {"OK:{\"ok\":true}\n"};
        };
        Fixture f(true, {}, desktop.port());
        f.settle();
        // Rename and new folder each take a bad answer; the third answer, for the second rename,
        // is good.
        QStringList answers{answer, answer, QStringLiteral("good")};
        f.tool->setAskText([&](const QString &, const QString &, const QString &, const QString &) {
            return std::optional<QString>(answers.takeFirst());
        });
        f.tapRename(QStringLiteral("a.txt"));
        // The refusal comes before anything is sent, so the tool never goes busy.
        QVERIFY(!f.tool->isBusy());
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Rename failed: ") + reason);
        f.button("newFolderButton")->click();
        QVERIFY(!f.tool->isBusy());
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Create failed: ") + reason);
        // the next good name is the first request after the listing
        f.tapRename(QStringLiteral("a.txt"));
        f.settle();
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Renamed to \"good\""));
        // The rename of the good name is the third request, right after home and listing, so
        // neither refused name reached the desktop.
        QCOMPARE(desktop.requests.mid(0, 3), (QStringList{"TWHOME", "TWLIST /d", "TWRENAME /d/a.txt"}));
    }

    // The first download of a fresh tool says where the file went, shows
    // its whole text, and opens the file from its action.
    void savedMessageShowsWhereWithOpen()
    {
        Fixture f;
        f.write(QStringLiteral("photo.jpg"), "jpeg");
        f.settle();
        QCOMPARE(f.tool->toasts, QStringList());
        f.tapRow(QStringLiteral("photo.jpg"));
        f.settle();
        const QString folder = f.phone.filePath("TW_Downloads");
        QCOMPARE(f.tool->toasts, QStringList{QStringLiteral("Saved \"photo.jpg\" to this phone, in ") + folder});
        QLabel *text = f.label("toast");
        // Polled because the toast may only become visible once the event loop has run.
        QTRY_VERIFY(text->isVisible());
        QCOMPARE(text->text(), f.tool->toasts.last());
        // The label is tall enough for its whole text at its width, so the folder path is not cut
        // off.
        QVERIFY2(text->heightForWidth(text->width()) <= text->height(),
                 qPrintable(QStringLiteral("%1 > %2").arg(text->heightForWidth(text->width())).arg(text->height())));
        QWidget *bar = f.tool->findChild<QWidget *>(QStringLiteral("toastBar"));
        // The bar lies within the tool, and the text and button lie within the bar, since child
        // geometry is in parent coordinates.
        QVERIFY(f.tool->rect().contains(bar->geometry()));
        QVERIFY(bar->rect().contains(text->geometry()));
        QPushButton *open = f.button("toastAction");
        QVERIFY(open->isVisible());
        QCOMPARE(open->text(), QStringLiteral("Open"));
        QVERIFY(bar->rect().contains(open->geometry()));
        // Open hands the saved file's local URL to the open hook and hides the bar.
        open->click();
        QCOMPARE(f.opened, QList<QUrl>{QUrl::fromLocalFile(folder + QStringLiteral("/photo.jpg"))});
        QVERIFY(!bar->isVisible());
        QCOMPARE(test::readBytes(folder + QStringLiteral("/photo.jpg")), QByteArray("jpeg"));

        // a message without an action shows none
        f.tool->_toast(QStringLiteral("plain"));
        QVERIFY(!open->isVisible());
    }

    // Renames to the same name or to blanks send nothing; a real rename does,
    // and so does a new folder.
    void renameAndNewFolder()
    {
        Fixture f;
        f.write(QStringLiteral("a.txt"), "a");
        f.settle();
        // Answers in order: the unchanged name, blanks, a name with spaces around it, and the new
        // folder's name.
        QStringList answers{QStringLiteral("a.txt"), QStringLiteral("   "), QStringLiteral(" b.txt "),
                            QStringLiteral("fresh")};
        QStringList asked;
        // Records each dialog's title and prefilled text: rename offers the current name, and new
        // folder starts empty.
        f.tool->setAskText([&](const QString &title, const QString &, const QString &initial, const QString &) {
            asked << title + ":" + initial;
            return std::optional<QString>(answers.takeFirst());
        });
        const int toasts = int(f.tool->toasts.size());
        f.tapRename(QStringLiteral("a.txt"));
        QVERIFY(!f.tool->isBusy());
        f.tapRename(QStringLiteral("a.txt"));
        QVERIFY(!f.tool->isBusy());
        // Neither the unchanged name nor blanks sent anything or showed a toast.
        QCOMPARE(f.tool->toasts.size(), toasts);
        f.tapRename(QStringLiteral("a.txt"));
        // The padded name is trimmed to b.txt, and the rename goes busy at once.
        QVERIFY(f.tool->isBusy());
        f.settle();
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Renamed to \"b.txt\""));
        QVERIFY(QFile::exists(f.served.filePath("b.txt")));
        QVERIFY(!QFile::exists(f.served.filePath("a.txt")));
        f.button("newFolderButton")->click();
        f.settle();
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Created \"fresh\" on the PC"));
        QVERIFY(QFileInfo(f.served.filePath("fresh")).isDir());
        QCOMPARE(asked, (QStringList{"Rename:a.txt", "Rename:a.txt", "Rename:a.txt", "New folder:"}));
    }
};

// Builds the application object and runs every private slot; the moc include is needed because the
// Q_OBJECT class is declared in this file.
QTEST_MAIN(TestFilesTool)
#include "tst_files_tool.moc"
