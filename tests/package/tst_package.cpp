// The .deb as a user gets it: unpacked with dpkg -x into a scratch root, its
// files, control fields and desktop entry checked, lintian run on it, and
// the unpacked program started headless to answer a phone's hello.
#include "test_helpers.h"

#include <QDirIterator>
#include <QHostInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace tw::test;

namespace {

// Built-in path of the package under test; every check below reads this one file or what
// initTestCase unpacked from it.
const QString deb = QStringLiteral(TW_DEB_PATH);
// Shared by holdsExactlyTheseFiles and iconsHaveTheirSizes so both expect the same icons: each
// size N means one PNG under NxN, e.g. 48 gives usr/share/icons/hicolor/48x48/apps/tarnwick.png.
const QList<int> iconSizes{16, 22, 24, 32, 48, 64, 128, 256, 512};

QString controlField(const QString &field)
{
    // Trimmed so a comparison is not thrown off by the newline dpkg-deb prints after the field.
    return runProgram(QStringLiteral("dpkg-deb"), {QStringLiteral("-f"), deb, field}).trimmed();
}

} // namespace

class TstPackage : public QObject {
    Q_OBJECT
private:
    // Filled by initTestCase with dpkg -x; every later test reads the unpacked files from here, so
    // they depend on that unpacking having succeeded.
    QTemporaryDir m_root;

private slots:
    void initTestCase()
    {
        requireProgram(QStringLiteral("dpkg-deb"));
        QVERIFY2(QFileInfo::exists(deb), qPrintable(deb + QStringLiteral(" was not built")));
        QVERIFY(m_root.isValid());
        int code = -1;
        // The exit code is checked, not the output, since dpkg -x prints nothing when it works.
        runProgram(QStringLiteral("dpkg"), {QStringLiteral("-x"), deb, m_root.path()}, 60000,
                   QProcessEnvironment::systemEnvironment(), &code);
        QCOMPARE(code, 0);
    }

    void holdsExactlyTheseFiles()
    {
        // Seven fixed paths plus one per icon size, 16 in all; the library directory comes from
        // the build so the list fits the target architecture.
        QStringList expected{
            "usr/bin/tarnwick",
            "usr/" TW_DEB_LIBDIR "/libtarnwick-app.so",
            "usr/share/applications/tarnwick.desktop",
            "usr/share/icons/hicolor/scalable/apps/tarnwick.svg",
            "usr/share/man/man1/tarnwick.1.gz",
            "usr/share/doc/tarnwick/changelog.gz",
            "usr/share/doc/tarnwick/copyright",
        };
        for (int size : iconSizes)
            expected << QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/tarnwick.png").arg(size);
        QStringList found;
        // Hidden files are listed too, so a stray dotfile also fails the comparison; directories
        // are not, so only files count.
        QDirIterator it(m_root.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            found << QDir(m_root.path()).relativeFilePath(it.next());
        // Both lists sorted so the comparison ignores iteration order and a missing or extra file
        // shows up as a list difference.
        expected.sort();
        found.sort();
        QCOMPARE(found, expected);

        // Program executable, everything else plain readable files.
        QVERIFY(QFileInfo(m_root.filePath("usr/bin/tarnwick")).isExecutable());
        // The private library must not carry the others' execute bit.
        QVERIFY(!QFileInfo(m_root.filePath(QStringLiteral("usr/" TW_DEB_LIBDIR "/libtarnwick-app.so"))).permissions().testFlag(
            QFileDevice::ExeOther));
    }

    void iconsHaveTheirSizes()
    {
        for (int size : iconSizes) {
            // An unreadable or missing file gives a null image, whose size then fails the
            // comparison.
            const QImage icon(m_root.filePath(QStringLiteral("usr/share/icons/hicolor/%1x%1/apps/tarnwick.png").arg(size)));
            QCOMPARE(icon.size(), QSize(size, size));
            // Drawn, not empty: the tile's centre is opaque.
            QCOMPARE(qAlpha(icon.pixel(size / 2, size / 2)), 255);
        }
    }

    void controlFields()
    {
        QCOMPARE(controlField("Package"), QStringLiteral("tarnwick"));
        QCOMPARE(controlField("Version"), QStringLiteral(TW_VERSION));
        // Only the first line, the short description, is compared; the long description may change
        // freely.
        QCOMPARE(controlField("Description").section(u'\n', 0, 0),
                 QStringLiteral("use a phone as a wireless trackpad and keyboard"));
        // Computed by dpkg-shlibdeps from what the binaries link.
        const QString depends = controlField("Depends");
        for (const char *package : {"libc6", "libqt6core6", "libqt6widgets6", "libqt6dbus6", "qt6-qpa-plugins"})
            QVERIFY2(depends.contains(QLatin1String(package)), qPrintable(depends));
        // A Depends naming the package itself would mean the private library was taken for an
        // outside one.
        QVERIFY2(!depends.contains(QLatin1String("tarnwick")), qPrintable(depends));
        QVERIFY2(controlField("Recommends").contains(QLatin1String("ffmpeg")), qPrintable(controlField("Recommends")));
    }

    void desktopEntryIsValid()
    {
        const QString entry = m_root.filePath("usr/share/applications/tarnwick.desktop");
        requireProgram(QStringLiteral("desktop-file-validate"));
        int code = -1;
        QProcess validate;
        validate.setProcessChannelMode(QProcess::MergedChannels);
        validate.start(QStringLiteral("desktop-file-validate"), {entry});
        QVERIFY(validate.waitForFinished(30000));
        const QString output = QString::fromUtf8(validate.readAll());
        code = validate.exitCode();
        // Warnings fail it too: the validator must exit 0 and print nothing.
        QVERIFY2(code == 0 && output.trimmed().isEmpty(), qPrintable(output));
        QFile file(entry);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(file.readAll());
        // Newlines on both sides make this a whole-line match, so an Exec line with extra
        // arguments fails.
        QVERIFY(text.contains(QLatin1String("\nExec=tarnwick\n")));
        QVERIFY(text.contains(QLatin1String("\nIcon=tarnwick\n")));
    }

    void lintianFindsNoErrors()
    {
        requireProgram(QStringLiteral("lintian"));
        QProcess lintian;
        lintian.setProcessChannelMode(QProcess::MergedChannels);
        // The timeout of 240 s allows for lintian's slow runs; --fail-on error makes its exit code
        // reflect errors only.
        lintian.start(QStringLiteral("lintian"), {QStringLiteral("--fail-on"), QStringLiteral("error"), deb});
        QVERIFY(lintian.waitForFinished(240000));
        const QString output = QString::fromUtf8(lintian.readAll());
        qInfo().noquote() << "lintian:" << (output.isEmpty() ? QStringLiteral("(nothing)") : output);
        QVERIFY2(lintian.exitCode() == 0, qPrintable(output));
        // Multiline so ^ matches at every line start, catching any error tag even if the exit code
        // passed.
        QVERIFY2(!output.contains(QRegularExpression(QStringLiteral("^E: "), QRegularExpression::MultilineOption)),
                 qPrintable(output));
    }

    void unpackedProgramAnswersTheHello()
    {
        const QString program = m_root.filePath("usr/bin/tarnwick");
        // The private library comes from the package, by the $ORIGIN RPATH.
        const QString dynamic = runProgram(QStringLiteral("readelf"), {QStringLiteral("-d"), program});
        // The build tree must not leak into the binary: only the $ORIGIN-relative entry is
        // allowed.
        QVERIFY2(dynamic.contains(QLatin1String("[$ORIGIN/../" TW_DEB_LIBDIR "]")), qPrintable(dynamic));
        QVERIFY2(!dynamic.contains(QLatin1String(TW_BIN_DIR)), qPrintable(dynamic));

        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without these, the program has no display to reach and no library path from the build,
        // so it can only start headless and load what the RPATH points to.
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LD_LIBRARY_PATH"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/.config"));
        // All of the program's config and runtime files go into the scratch home, leaving the real
        // one untouched.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home.path());

        QProcess ldd;
        ldd.setProcessEnvironment(env);
        ldd.start(QStringLiteral("ldd"), {program});
        QVERIFY(ldd.waitForFinished(30000));
        const QString libs = QString::fromUtf8(ldd.readAll());
        // The library resolves through $ORIGIN, hence the literal usr/bin/../ in the path.
        QVERIFY2(libs.contains(m_root.path() + QStringLiteral("/usr/bin/../" TW_DEB_LIBDIR "/libtarnwick-app.so")),
                 qPrintable(libs));
        QVERIFY2(!libs.contains(QLatin1String("not found")), qPrintable(libs));

        QProcess tarnwick;
        tarnwick.setProcessEnvironment(env);
        tarnwick.setProcessChannelMode(QProcess::MergedChannels);
        tarnwick.start(program, {QStringLiteral("--headless")});
        QVERIFY(tarnwick.waitForStarted(5000));
        const QByteArray answer = helloReply(20000);
        // Read before the kill so the failure message shows what the program printed up to the
        // answer.
        const QByteArray output = tarnwick.readAll();
        // Stopped before the check, since a failing QVERIFY2 returns at once and would leave it
        // running.
        tarnwick.kill();
        tarnwick.waitForFinished(5000);
        // The reply must name this host right after TW_OK:.
        QVERIFY2(answer.startsWith("TW_OK:" + QHostInfo::localHostName().toUtf8()),
                 (answer + "\n--- program output:\n" + output).constData());
    }
};

QTEST_MAIN(TstPackage)
#include "tst_package.moc"
