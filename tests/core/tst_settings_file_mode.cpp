// The settings file holds the web remote's code and the trusted phones. It
// is written while a watcher on another thread looks at the folder as fast
// as it can: no file in it may ever be seen readable by others, not even
// during the very first write, and the folder is the user's alone.
#include "platform/preferences_store.h"

#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <dirent.h>
#include <sys/stat.h>
#include <thread>

using namespace tw;

namespace {

// Looks at every entry of a folder in a tight loop and keeps the widest
// group and other bits it saw on a file, and on the folder itself.
class ModeWatcher {
public:
    explicit ModeWatcher(QByteArray folder) : m_folder(std::move(folder))
    {
        m_thread = std::thread([this] { run(); });
    }
    ~ModeWatcher() { stop(); }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    mode_t fileBits() const { return m_fileBits; }
    mode_t folderBits() const { return m_folderBits; }
    long looks() const { return m_looks; }
    QByteArray widestFile() const { return m_widest; }

private:
    void run()
    {
        while (!m_stop) {
            struct stat st {};
            if (::stat(m_folder.constData(), &st) != 0)
                continue; // not made yet
            m_folderBits |= st.st_mode & 077;
            DIR *dir = ::opendir(m_folder.constData());
            if (!dir)
                continue;
            while (dirent *e = ::readdir(dir)) {
                const QByteArray name(e->d_name);
                // QSettings' lock file says only which process writes.
                if (name == "." || name == ".." || name.endsWith(".lock"))
                    continue;
                if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0)
                    continue; // renamed meanwhile
                ++m_looks;
                if (st.st_mode & 077) {
                    m_fileBits |= st.st_mode & 077;
                    m_widest = name;
                }
            }
            ::closedir(dir);
        }
    }

    QByteArray m_folder;
    std::atomic<bool> m_stop{false};
    std::atomic<mode_t> m_fileBits{0};
    std::atomic<mode_t> m_folderBits{0};
    std::atomic<long> m_looks{0};
    QByteArray m_widest; // read only after stop()
    std::thread m_thread;
};

} // namespace

class TestSettingsFileMode : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void ownerOnlyFromTheFirstWrite_data();
    void ownerOnlyFromTheFirstWrite();
    void widerModesOfAnOlderVersionAreNarrowed();
};

void TestSettingsFileMode::initTestCase()
{
    // The usual desktop default; the store must not rely on a stricter one.
    ::umask(022);
}

void TestSettingsFileMode::ownerOnlyFromTheFirstWrite_data()
{
    QTest::addColumn<bool>("native");
    QTest::newRow("user's configuration folder") << true;
    QTest::newRow("ini file") << false;
}

void TestSettingsFileMode::ownerOnlyFromTheFirstWrite()
{
    QFETCH(bool, native);
    QTemporaryDir home;
    QVERIFY(home.isValid());
    long looks = 0;
    // Many first starts: the window of a temporary made with the default
    // mode is short, but not that short.
    for (int run = 0; run < 30; ++run) {
        const QString folder = home.filePath(QStringLiteral("run%1/Tarnwick").arg(run));
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.filePath(QStringLiteral("run%1").arg(run)));
        ModeWatcher watcher(QFile::encodeName(folder));
        {
            std::unique_ptr<SettingsPreferencesStore> store =
                native ? std::make_unique<SettingsPreferencesStore>()
                       : std::make_unique<SettingsPreferencesStore>(folder + QStringLiteral("/settings.ini"));
            store->setValue(QStringLiteral("server_web_remote_code"), QStringLiteral("AAAAAAAAAAAAAAAAAAAAAA"));
            QString error;
            QVERIFY2(store->sync(&error), qPrintable(error));
            store->setValue(QStringLiteral("server_trusted_phones"), QStringList{QStringLiteral("10.0.0.5")});
            QVERIFY2(store->sync(&error), qPrintable(error));
        }
        watcher.stop();
        looks += watcher.looks();
        QVERIFY2(watcher.fileBits() == 0,
                 qPrintable(QStringLiteral("run %1: %2 seen with group/other bits %3")
                                .arg(run)
                                .arg(QString::fromLocal8Bit(watcher.widestFile()))
                                .arg(watcher.fileBits(), 0, 8)));
        QVERIFY2(watcher.folderBits() == 0, qPrintable(QStringLiteral("run %1: folder bits %2").arg(run).arg(watcher.folderBits(), 0, 8)));
        const QString file = native ? folder + QStringLiteral("/Tarnwick.conf") : folder + QStringLiteral("/settings.ini");
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0600));
        QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0700));
    }
    // The watcher did look while the files were there.
    QVERIFY(looks > 0);
}

void TestSettingsFileMode::widerModesOfAnOlderVersionAreNarrowed()
{
    QTemporaryDir home;
    QVERIFY(home.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path());
    const QString folder = home.filePath(QStringLiteral("Tarnwick"));
    const QString file = folder + QStringLiteral("/Tarnwick.conf");
    QVERIFY(QDir().mkpath(folder));
    QFile old(file);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("[General]\nserver_web_remote_code=BBBBBBBBBBBBBBBBBBBBBB\n");
    old.close();
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    ::chmod(QFile::encodeName(file).constData(), 0644);

    ModeWatcher watcher(QFile::encodeName(folder));
    {
        SettingsPreferencesStore store;
        QCOMPARE(store.value(QStringLiteral("server_web_remote_code")).toString(), QStringLiteral("BBBBBBBBBBBBBBBBBBBBBB"));
        store.setValue(QStringLiteral("server_trusted_phones"), QStringList{QStringLiteral("10.0.0.5")});
        QVERIFY(store.sync());
    }
    watcher.stop();
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(file).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    QCOMPARE(::stat(QFile::encodeName(folder).constData(), &st), 0);
    QCOMPARE(st.st_mode & 0777, mode_t(0700));
    // Only the file an older version left, before this write, was ever wider.
    QVERIFY2(watcher.widestFile().isEmpty() || watcher.widestFile() == "Tarnwick.conf",
             watcher.widestFile().constData());
}

QTEST_GUILESS_MAIN(TestSettingsFileMode)
#include "tst_settings_file_mode.moc"
