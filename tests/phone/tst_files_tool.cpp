// The files tool against the real file server on loopback, serving a
// temporary folder; the picker and the name dialog are handed in.
#include "ui/phone/tools/files_tool.h"
#include "phone/connection_service.h"
#include "desktop/files/file_transfer_server.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

using namespace tw;

namespace {

struct ListPicker : FilePicker {
    std::optional<QList<PickedFile>> next;
    int opened = 0;
    std::optional<QList<PickedFile>> pickFiles(QWidget *) override
    {
        ++opened;
        return next;
    }
};

struct Fixture {
    QTemporaryDir served;
    QTemporaryDir phone;
    std::unique_ptr<FileTransferServer> server;
    ConnectionService connection;
    ListPicker picker;
    std::unique_ptr<FilesTool> tool;
    bool started = false;

    // root: what the server lists for the empty path (the served folder when empty)
    explicit Fixture(bool reachable = true, const QString &root = {})
    {
        FileTransferServer::Options so;
        so.filePort = 0;
        so.commandPort = 0;
        so.bindAddress = QHostAddress::LocalHost;
        so.rootPath = root.isEmpty() ? served.path() : root;
        server = std::make_unique<FileTransferServer>(so);
        started = QCoro::waitFor(server->start()).isEmpty();
        FileTransferClient::Options o;
        o.host = QStringLiteral("127.0.0.1");
        o.filePort = server->filePort();
        o.commandPort = server->commandPort();
        if (!reachable) {
            QTcpServer gone;
            gone.listen(QHostAddress::LocalHost, 0);
            o.filePort = gone.serverPort(); // closed again below: nobody answers there
        }
        tool = std::make_unique<FilesTool>(connection, [] {}, o, &picker);
        tool->setDownloadFolder(phone.filePath("TW_Downloads"));
        tool->resize(412, 640);
        tool->show();
    }

    void settle() { QTRY_VERIFY_WITH_TIMEOUT(!tool->isLoading() && !tool->isBusy(), 15000); }
    void write(const QString &name, const QByteArray &data)
    {
        QFile f(served.filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(data);
    }
    QPushButton *button(const QString &name) const { return tool->findChild<QPushButton *>(name); }
};

} // namespace

class TestFilesTool : public QObject {
    Q_OBJECT
private slots:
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

    void rootShowsSlashWithUpDisabled()
    {
        Fixture f(true, QStringLiteral("/"));
        QVERIFY(f.started);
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
        f.button(QStringLiteral("row:sub"))->click();
        f.settle();
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.filePath("sub")));
        QVERIFY(f.button("upButton")->isEnabled());
        f.button(QStringLiteral("row:data.bin"))->click();
        // while it runs every control is off, and a second tap does nothing
        QVERIFY(f.tool->isBusy());
        QCOMPARE(f.tool->progressLabel(), QStringLiteral("Downloading data.bin…"));
        for (const char *name : {"upButton", "homeButton", "refreshButton", "sendButton", "newFolderButton",
                                 "row:data.bin", "rename:data.bin"})
            QVERIFY2(!f.button(QString::fromLatin1(name))->isEnabled(), name);
        f.tool->_goTo(QString());
        QVERIFY(!f.tool->isLoading());
        f.settle();
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Saved \"data.bin\" to this phone"));
        QCOMPARE(QFileInfo(f.phone.filePath("TW_Downloads/data.bin")).size(), 3 * 1024 * 1024);
        f.button("upButton")->click();
        f.settle();
        QCOMPARE(QDir(f.tool->listing()->path), QDir(f.served.path()));
    }

    void sendingThreeFiles_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("ending");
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
        f.button(QStringLiteral("row:in"))->click();
        f.settle();
        QList<PickedFile> picked;
        QStringList expectedLabels{QStringLiteral("Sending files…")};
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
        f.tool->labelsSeen.clear();
        f.button("sendButton")->click();
        f.settle();
        QCOMPARE(f.tool->labelsSeen, expectedLabels);
        QCOMPARE(f.tool->toasts.last(), ending + f.tool->listing()->path);
        QTRY_COMPARE_WITH_TIMEOUT(f.tool->listing()->files.size(), qsizetype(count), 10000);
        for (int i = 1; i <= count; ++i)
            QCOMPARE(QFileInfo(f.served.filePath(QStringLiteral("in/part%1.txt").arg(i))).size(), 1000 * i);
    }

    void cancelledOrUnreadablePicks()
    {
        Fixture f;
        QDir(f.served.path()).mkdir(QStringLiteral("in"));
        f.settle();
        f.button(QStringLiteral("row:in"))->click();
        f.settle();
        const int toasts = int(f.tool->toasts.size());
        f.picker.next.reset();
        f.button("sendButton")->click();
        QCOMPARE(f.tool->toasts.size(), toasts);
        QVERIFY(!f.tool->isBusy());
        f.picker.next = QList<PickedFile>{{f.phone.filePath("missing.txt"), QStringLiteral("missing.txt")}};
        f.button("sendButton")->click();
        QCOMPARE(f.tool->toasts.last(), QStringLiteral("Could not read those files."));
        QVERIFY(!f.tool->isBusy());
    }

    // Renames to the same name or to blanks send nothing; a real rename does,
    // and so does a new folder.
    void renameAndNewFolder()
    {
        Fixture f;
        f.write(QStringLiteral("a.txt"), "a");
        f.settle();
        QStringList answers{QStringLiteral("a.txt"), QStringLiteral("   "), QStringLiteral(" b.txt "),
                            QStringLiteral("fresh")};
        QStringList asked;
        f.tool->setAskText([&](const QString &title, const QString &, const QString &initial, const QString &) {
            asked << title + ":" + initial;
            return std::optional<QString>(answers.takeFirst());
        });
        const int toasts = int(f.tool->toasts.size());
        f.button(QStringLiteral("rename:a.txt"))->click();
        QVERIFY(!f.tool->isBusy());
        f.button(QStringLiteral("rename:a.txt"))->click();
        QVERIFY(!f.tool->isBusy());
        QCOMPARE(f.tool->toasts.size(), toasts);
        f.button(QStringLiteral("rename:a.txt"))->click();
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

QTEST_MAIN(TestFilesTool)
#include "tst_files_tool.moc"
