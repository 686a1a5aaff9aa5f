/*
 * Tests UpdateService against a local UpdateHttpServer: version comparison and parsing, manifest
 * checks, streamed downloads with progress and SHA-256 checking, cleanup of tw_update folders,
 * cancellation, file names taken from addresses, and the install steps for each platform through a
 * RecordingLauncher. Fixture builds one service per test, pointed at the server, with its own
 * temporary and volumes folders. Its check and download helpers pass the service's coroutine task
 * to launch and spin the event loop with QTest::qWaitFor until the optional result is filled.
 * Tests that need finer timing call launch themselves and poll with the QTRY macros. The timeout
 * test uses a FakeClock, so it needs no real ten-second wait.
 */
#include "fake_clock.h"
#include "log_capture.h"
#include "desktop/updates/update_launcher.h"
#include "desktop/updates/update_service.h"
#include "update_http_server.h"
#include "update_test_util.h"

#include <QCryptographicHash>
#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/time.h>

using namespace tw;
using namespace tw::test;

// Registered so QList<int> can serve as a QTest data column in versionParts_data.
Q_DECLARE_METATYPE(QList<int>)

namespace {

QByteArray sha256Hex(const QByteArray &data)
{
    // Lower-case hex, the form serveFile puts in the manifest entry; digestIsComparedWithoutCase
    // upper-cases it to check that case is ignored.
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex();
}

QByteArray randomBytes(int n)
{
    // The buffer starts uninitialized and every byte is then set to a value in 0..255, so a file
    // written wrongly is very unlikely to match by chance.
    QByteArray out(n, Qt::Uninitialized);
    for (int i = 0; i < n; ++i)
        out[i] = char(QRandomGenerator::global()->bounded(256));
    return out;
}

// The "tw_update…" folders left in a temporary folder.
QStringList updateFolders(const QString &tempDir)
{
    // Only directories count, so stray files do not change the result; tests use the count to
    // check that a download makes exactly one folder and that a failure removes it.
    return QDir(tempDir).entryList({QStringLiteral("tw_update*")}, QDir::Dirs | QDir::NoDotAndDotDot);
}

void setModified(const QString &path, qint64 secondsAgo)
{
    // Both access and modification times are set to now minus secondsAgo, with zero microseconds,
    // so volumes can be ordered by age.
    const qint64 t = QDateTime::currentSecsSinceEpoch() - secondsAgo;
    struct timeval times[2] = {{time_t(t), 0}, {time_t(t), 0}};
    // On failure QVERIFY records the failure and returns from this helper only; the caller goes on
    // running.
    QVERIFY(::utimes(QFile::encodeName(path).constData(), times) == 0);
}

// JSON written with single quotes, so it reads without escapes.
QByteArray j(const char *text)
{
    // Every single quote becomes a double quote, so text holding an apostrophe cannot be written
    // this way; j("{'a':1}") gives {"a":1}.
    return QByteArray(text).replace('\'', '"');
}

// One progress callback: bytes received so far, and the total only when the server declared a
// length.
struct Progress {
    qint64 received;
    std::optional<qint64> total;
};

// A service pointed at a local server, with its own temporary folder and a
// recording launcher.
struct Fixture {
    // If listening fails, QVERIFY2 returns early from the constructor and service stays null.
    Fixture(UpdatePlatform platform = UpdatePlatform::linuxDesktop)
    {
        QVERIFY2(http.listen(), "cannot listen on 127.0.0.1");
        UpdateService::Options o;
        o.baseUrl = http.baseUrl();
        o.platform = platform;
        // Points at the member launcher, which outlives service because members are destroyed in
        // reverse order and service is declared last.
        o.launcher = &launcher;
        o.tempDir = temp.path();
        o.volumesDir = volumes.path();
        service = std::make_unique<UpdateService>(o);
    }

    UpdateCheckResult check()
    {
        // A check that never completes turns into an error result with no info after 15 s, so a
        // hang fails the comparison rather than blocking the run.
        auto result = launch(service->checkForUpdate());
        if (!QTest::qWaitFor([&] { return result->has_value(); }, 15000))
            return {UpdateCheckResultStatus::error, std::nullopt};
        return **result;
    }

    void serveManifest(const QByteArray &json, int status = 200)
    {
        // Served at the service's own manifest path, the same path checkResults expects as the
        // only request.
        http.setResponse(UpdateService::manifestPath, {status, json});
    }

    // Serves data at path and answers a manifest entry for it.
    UpdateInfo serveFile(const QString &path, const QByteArray &data, bool withLength = true,
                         std::optional<QString> digest = std::nullopt)
    {
        UpdateHttpServer::Response r;
        r.body = data;
        r.withLength = withLength;
        http.setResponse(path, r);
        UpdateInfo info;
        info.version = QStringLiteral("1.2.0");
        info.downloadUrl = http.url(path).toString();
        // An explicit digest, including an empty one, replaces the real hash; without one the
        // entry carries the true digest, so the download should verify.
        info.sha256 = digest ? digest : std::optional<QString>(QString::fromLatin1(sha256Hex(data)));
        return info;
    }

    UpdateDownloadResult download(const UpdateInfo &info)
    {
        // Every progress report is appended, so tests can check order, count and totals
        // afterwards.
        auto result = launch(service->downloadUpdate(info, [this](qint64 r, std::optional<qint64> t) {
            progress.append({r, t});
        }));
        // On timeout the path is empty and the error text says so, which QVERIFY2 then prints.
        if (!QTest::qWaitFor([&] { return result->has_value(); }, 20000))
            return {{}, QStringLiteral("<timed out in test>")};
        return **result;
    }

    UpdateHttpServer http;
    QTemporaryDir temp;
    QTemporaryDir volumes;
    RecordingLauncher launcher;
    // Declared last so it is destroyed first, while the server, folders and launcher it uses still
    // exist; serviceGoneMidDownloadRemovesTheFolder resets it early on purpose.
    std::unique_ptr<UpdateService> service;
    QList<Progress> progress;
};

} // namespace

class TstUpdateService : public QObject {
    Q_OBJECT
private slots:
    void newerVersion_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("newer");
        QTest::newRow("same") << "1.0.1" << false;
        QTest::newRow("leading v") << "v1.0.1" << false;
        QTest::newRow("build suffix") << "1.0.1+9" << false;
        QTest::newRow("shorter, equal") << "1.0" << false;
        QTest::newRow("older") << "0.9.12" << false;
        // Not newer because the "-beta" piece reads as 0, giving {1,0,0}, which is below {1,0,1}.
        QTest::newRow("pre-release text") << "1.0.1-beta" << false;
        QTest::newRow("patch") << "1.0.2" << true;
        QTest::newRow("minor") << "1.1" << true;
        QTest::newRow("major") << "2" << true;
        QTest::newRow("V and spaces") << "  V 1.0.2 " << true;
        QTest::newRow("number compare, not text") << "1.0.10" << true;
        QTest::newRow("longer, extra part") << "1.0.1.1" << true;
        QTest::newRow("longer, zero part") << "1.0.1.0" << false;
    }
    void newerVersion()
    {
        QFETCH(QString, version);
        QFETCH(bool, newer);
        QCOMPARE(UpdateService::isNewerVersion(version), newer);
    }

    void versionParts_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<int>>("parts");
        // Each dot piece counts only up to its first non-digit; a piece with no digits becomes 0,
        // so "1..3" gives {1,0,3}, and "+7" loses its build suffix and leaves one empty piece,
        // {0}.
        QTest::newRow("beta") << "1.0.1-beta" << QList<int>{1, 0, 0};
        QTest::newRow("v and build") << "v1.2.0+5" << QList<int>{1, 2, 0};
        QTest::newRow("spaces inside") << "V  3 . 4" << QList<int>{3, 4};
        QTest::newRow("empty piece") << "1..3" << QList<int>{1, 0, 3};
        QTest::newRow("only build") << "+7" << QList<int>{0};
    }
    void versionParts()
    {
        QFETCH(QString, text);
        QFETCH(QList<int>, parts);
        QCOMPARE(UpdateService::_versionParts(text), parts);
    }

    void defaultsPointAtTheProductSite()
    {
        // The variable overrides the base address; it is cleared only while the service is built
        // and restored right after, so the service reads it at construction.
        const QByteArray saved = qgetenv("TW_UPDATE_BASE_URL");
        qunsetenv("TW_UPDATE_BASE_URL");
        UpdateService service;
        qputenv("TW_UPDATE_BASE_URL", saved);
        QCOMPARE(service.manifestUrl(),
                 QUrl(QStringLiteral("https://" TW_UPDATE_HOST "/downloads/tarnwick/manifest.json")));
        // The default platform here resolves to the linux key.
        QCOMPARE(UpdateService::platformKey(service.platform()), QStringLiteral("linux"));
    }

    // Non-200 answers are errors, a manifest without a version is up to date, and a newer version
    // without a usable address for this platform is an error. A wrong type in any field this
    // platform reads is an error, while other platforms' entries and unknown keys are not checked.
    void checkResults_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<int>("expected");
        const int error = int(UpdateCheckResultStatus::error);
        const int upToDate = int(UpdateCheckResultStatus::upToDate);
        const int available = int(UpdateCheckResultStatus::updateAvailable);
        const QByteArray good = j("{'version':'1.2.0','urls':{'linux':'http://x/a.deb'},'sha256':{'linux':'ab'}}");
        QTest::newRow("server error") << 500 << good << error;
        QTest::newRow("not found") << 404 << good << error;
        QTest::newRow("newer") << 200 << good << available;
        QTest::newRow("same version") << 200
                                      << QByteArray(j("{'version':'v1.0.1','urls':{'linux':'http://x/a.deb'}}"))
                                      << upToDate;
        QTest::newRow("no version") << 200 << QByteArray(j("{'urls':{'linux':'http://x/a.deb'}}")) << upToDate;
        QTest::newRow("newer, no address for this platform")
            << 200 << QByteArray(j("{'version':'9','urls':{'macos':'http://x/a.dmg'}}")) << error;
        QTest::newRow("newer, empty address") << 200 << QByteArray(j("{'version':'9','urls':{'linux':''}}")) << error;
        QTest::newRow("newer, no urls") << 200 << QByteArray(j("{'version':'9'}")) << error;
        QTest::newRow("version is a number")
            << 200 << QByteArray(j("{'version':2,'urls':{'linux':'http://x/a.deb'}}")) << error;
        QTest::newRow("version is null")
            << 200 << QByteArray(j("{'version':null,'urls':{'linux':'http://x/a.deb'}}")) << error;
        QTest::newRow("urls is a list") << 200 << QByteArray(j("{'version':'9','urls':['http://x/a.deb']}")) << error;
        QTest::newRow("address is a number") << 200 << QByteArray(j("{'version':'9','urls':{'linux':7}}")) << error;
        QTest::newRow("digests are text")
            << 200 << QByteArray(j("{'version':'9','urls':{'linux':'http://x/a.deb'},'sha256':'ab'}")) << error;
        QTest::newRow("digest is a number")
            << 200 << QByteArray(j("{'version':'9','urls':{'linux':'http://x/a.deb'},'sha256':{'linux':1}}"))
            << error;
        QTest::newRow("notes is a list")
            << 200 << QByteArray(j("{'version':'9','urls':{'linux':'http://x/a.deb'},'notes':['a']}")) << error;
        QTest::newRow("another platform's odd entry is ignored")
            << 200 << QByteArray(j("{'version':'9','urls':{'linux':'http://x/a.deb','win':3},'sha256':{'win':[]}}"))
            << available;
        QTest::newRow("unknown keys ignored")
            << 200 << QByteArray(j("{'version':'9','urls':{'linux':'http://x/a.deb'},'channel':4}")) << available;
        QTest::newRow("not an object") << 200 << QByteArray(j("['version']")) << error;
        QTest::newRow("not JSON") << 200 << QByteArray("version: 9") << error;
        QTest::newRow("bad UTF-8") << 200 << QByteArray("{\"version\":\"9\xff\",\"urls\":{\"linux\":\"http://x\"}}")
                                   << error;
        QTest::newRow("empty body") << 200 << QByteArray() << error;
    }
    void checkResults()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, manifest);
        QFETCH(int, expected);
        Fixture f;
        LogCapture log;
        f.serveManifest(manifest, status);
        const UpdateCheckResult result = f.check();
        QCOMPARE(int(result.status), expected);
        // Info comes only with updateAvailable; errors and upToDate carry none.
        QCOMPARE(result.info.has_value(), expected == int(UpdateCheckResultStatus::updateAvailable));
        // Exactly one request per check: no retry and no fallback address.
        QCOMPARE(f.http.requests(), QStringList{QStringLiteral("/downloads/tarnwick/manifest.json")});
        // Each error logs the failure prefix once; other outcomes log none.
        QCOMPARE(log.count(QStringLiteral("UpdateService: check failed: ")),
                 expected == int(UpdateCheckResultStatus::error) ? 1 : 0);
    }

    void availableUpdateCarriesTheManifestFields()
    {
        Fixture f;
        // The version is trimmed but keeps its "v" and build suffix (' v1.3.0+2 ' becomes
        // "v1.3.0+2"), the digest keeps its case, and the escaped \n in the JSON becomes a real
        // newline in notes.
        f.serveManifest(j("{'version':' v1.3.0+2 ','notes':'Faster pointer.\\nFewer drops.','urls':{'linux':'https://example.invalid/tw_1.3.0_amd64.deb','macos':'https://m/x.dmg'},'sha256':{'linux':'ABCDEF','macos':'0123'}}"));
        const UpdateCheckResult result = f.check();
        QCOMPARE(result.status, UpdateCheckResultStatus::updateAvailable);
        QCOMPARE(result.info->version, QStringLiteral("v1.3.0+2"));
        QCOMPARE(result.info->notes, QStringLiteral("Faster pointer.\nFewer drops."));
        QCOMPARE(result.info->downloadUrl, QStringLiteral("https://example.invalid/tw_1.3.0_amd64.deb"));
        QCOMPARE(result.info->sha256, std::optional<QString>(QStringLiteral("ABCDEF")));

        // The same manifest read for macOS takes the disk image.
        Fixture mac(UpdatePlatform::macos);
        mac.serveManifest(j("{'version':'1.3','urls':{'linux':'https://l/x.deb','macos':'https://m/x.dmg'}}"));
        const UpdateCheckResult macResult = mac.check();
        QCOMPARE(macResult.info->downloadUrl, QStringLiteral("https://m/x.dmg"));
        // Missing notes give an empty string and a missing digest gives nullopt; downloading such
        // an entry fails with "no SHA-256 digest", as failedDownloadLeavesNothingBehind shows.
        QCOMPARE(macResult.info->notes, QString());
        QVERIFY(!macResult.info->sha256);
    }

    // The limit runs on the injected clock, so 9999 ms must leave the check pending and one more
    // millisecond must end it.
    void checkGivesUpWhenTheServerNeverAnswers()
    {
        // A server that takes the request and never answers: the check fails
        // once the response head is 10 s late, and not before.
        FakeClock clock;
        UpdateHttpServer silent;
        QVERIFY(silent.listen());
        silent.setSilent(true);
        UpdateService::Options o;
        o.baseUrl = silent.baseUrl();
        o.clock = &clock;
        UpdateService service(o);
        LogCapture log;
        auto result = launch(service.checkForUpdate());
        // Waits on real time until the server has logged the request, so the clock is only
        // advanced once the request is out.
        QTRY_VERIFY_WITH_TIMEOUT(!silent.requests().isEmpty(), 10000);
        // The request is out; let the client see that it was sent.
        QTest::qWait(50);
        clock.advance(9999);
        QVERIFY(!result->has_value());
        clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 5000);
        QCOMPARE((*result)->status, UpdateCheckResultStatus::error);
        QVERIFY(log.contains(QStringLiteral("UpdateService: check failed: ")));
        QVERIFY(log.contains(QStringLiteral("timed out")));
    }

    // Binding port 0 picks a free port, and the server closes when the lambda returns, so nothing
    // listens there and the connection is refused without waiting for any timeout.
    void checkFailsAtOnceWhenNothingListens()
    {
        const quint16 port = [] {
            QTcpServer s;
            s.listen(QHostAddress::LocalHost, 0);
            return s.serverPort();
        }();
        UpdateService::Options o;
        o.baseUrl = QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
        UpdateService service(o);
        auto result = launch(service.checkForUpdate());
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 10000);
        QCOMPARE((*result)->status, UpdateCheckResultStatus::error);
    }

    // With a declared length every report carries the full size as total; without one total is
    // always nullopt.
    void downloadStreamsWithProgress_data()
    {
        QTest::addColumn<bool>("withLength");
        QTest::newRow("declared length: fractions") << true;
        QTest::newRow("no length: no total") << false;
    }
    void downloadStreamsWithProgress()
    {
        QFETCH(bool, withLength);
        Fixture f;
        // 3 MiB plus 123 bytes, large enough to arrive in several chunks and not a multiple of a
        // round chunk size.
        const QByteArray data = randomBytes(3 * 1024 * 1024 + 123);
        const UpdateInfo info = f.serveFile(QStringLiteral("/files/tarnwick_1.2.0_amd64.deb"), data, withLength);
        const UpdateDownloadResult result = f.download(info);
        QVERIFY2(result.ok(), qPrintable(result.error));

        // A fresh tw_update folder in the temporary folder, named file inside.
        const QFileInfo file(result.path);
        QCOMPARE(file.fileName(), QStringLiteral("tarnwick_1.2.0_amd64.deb"));
        // The file lands in a new folder under the fixture's temporary folder, named from the last
        // path segment of the address.
        QVERIFY(file.absolutePath().startsWith(f.temp.path() + QStringLiteral("/tw_update")));
        QCOMPARE(updateFolders(f.temp.path()).size(), 1);
        QFile written(result.path);
        QVERIFY(written.open(QIODevice::ReadOnly));
        QVERIFY(written.readAll() == data);

        // Several chunks, each reported, counting up to the whole file.
        QVERIFY(f.progress.size() > 3);
        qint64 last = 0;
        for (const Progress &p : std::as_const(f.progress)) {
            // Received counts must rise strictly; a repeated or zero-length report fails here.
            QVERIFY(p.received > last);
            last = p.received;
            if (withLength)
                QCOMPARE(p.total, std::optional<qint64>(data.size()));
            else
                QVERIFY(!p.total);
        }
        QCOMPARE(last, qint64(data.size()));
        // The download has ended by the time the result arrives.
        QVERIFY(!f.service->isDownloading());
    }

    void digestIsComparedWithoutCase()
    {
        Fixture f;
        const QByteArray data = randomBytes(10000);
        const UpdateInfo info = f.serveFile(QStringLiteral("/a.deb"), data, true,
                                            QString::fromLatin1(sha256Hex(data)).toUpper());
        const UpdateDownloadResult result = f.download(info);
        QVERIFY2(result.ok(), qPrintable(result.error));
    }

    // "-" maps to no digest at all and "" to an empty one; both must fail the same way. The 404
    // row also uses an empty digest, but its address is replaced, so the HTTP status decides the
    // error.
    void failedDownloadLeavesNothingBehind_data()
    {
        QTest::addColumn<QString>("digest"); // "-" for none
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("error");
        QTest::newRow("digest differs") << QString(64, u'0') << 200 << "SHA-256 mismatch";
        QTest::newRow("no digest") << "-" << 200 << "no SHA-256 digest";
        QTest::newRow("empty digest") << "" << 200 << "no SHA-256 digest";
        QTest::newRow("HTTP 404") << "" << 404 << "Download failed (HTTP 404)";
    }
    void failedDownloadLeavesNothingBehind()
    {
        QFETCH(QString, digest);
        QFETCH(int, status);
        QFETCH(QString, error);
        Fixture f;
        const QByteArray data = randomBytes(200000);
        UpdateInfo info = f.serveFile(QStringLiteral("/b.deb"), data);
        if (status != 200) {
            // Points at a path the server was never given, so the request fails with status 404.
            info.downloadUrl = f.http.url(QStringLiteral("/missing.deb")).toString();
        } else {
            info.sha256 = digest == QLatin1String("-") ? std::nullopt : std::optional<QString>(digest);
        }
        QStringList seenFolders;
        auto result = launch(f.service->downloadUpdate(info, [&](qint64, std::optional<qint64>) {
            // Captures the folder list during the transfer to prove the folder existed before it
            // was removed; only checked for 200, since a 404 may report no progress.
            seenFolders = updateFolders(f.temp.path());
        }));
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 20000);
        QVERIFY(!(*result)->ok());
        QVERIFY2((*result)->error.contains(error), qPrintable((*result)->error));
        QVERIFY((*result)->path.isEmpty());
        if (status == 200)
            QCOMPARE(seenFolders.size(), 1);
        // Whatever the reason for the failure, no tw_update folder is left.
        QCOMPARE(updateFolders(f.temp.path()), QStringList());
    }

    void brokenConnectionFailsTheDownload()
    {
        Fixture f;
        const QByteArray data = randomBytes(500000);
        UpdateInfo info = f.serveFile(QStringLiteral("/c.deb"), data);
        // The fourth field holds the response after that many bytes; the callback then drops every
        // connection mid-body.
        UpdateHttpServer::Response held{200, data, true, 100000};
        f.http.setResponse(QStringLiteral("/c.deb"), held);
        auto result = launch(f.service->downloadUpdate(info, [&](qint64 received, std::optional<qint64>) {
            if (received >= 100000)
                f.http.dropAll();
        }));
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 20000);
        QVERIFY(!(*result)->ok());
        QCOMPARE(updateFolders(f.temp.path()), QStringList());
    }

    // The transfer is held at 50000 bytes, so cancel arrives while the folder exists and data is
    // still outstanding.
    void cancelEndsTheDownload()
    {
        Fixture f;
        const QByteArray data = randomBytes(400000);
        UpdateInfo info = f.serveFile(QStringLiteral("/d.deb"), data);
        f.http.setResponse(QStringLiteral("/d.deb"), {200, data, true, 50000});
        qint64 received = 0;
        auto result = launch(f.service->downloadUpdate(info, [&](qint64 r, std::optional<qint64>) { received = r; }));
        QTRY_VERIFY_WITH_TIMEOUT(received == 50000, 10000);
        QVERIFY(f.service->isDownloading());
        QCOMPARE(updateFolders(f.temp.path()).size(), 1);
        f.service->cancelDownload();
        // Cancel takes effect at once, though the failed result arrives only after further
        // event-loop turns.
        QVERIFY(!f.service->isDownloading());
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 5000);
        QVERIFY(!(*result)->ok());
        QCOMPARE(updateFolders(f.temp.path()), QStringList());
    }

    // Starting a second download while the first is held at 1000 bytes fails the first; the single
    // remaining folder belongs to the finished second one.
    void newDownloadCancelsTheRunningOne()
    {
        Fixture f;
        const QByteArray data = randomBytes(300000);
        UpdateInfo held = f.serveFile(QStringLiteral("/held.deb"), data);
        f.http.setResponse(QStringLiteral("/held.deb"), {200, data, true, 1000});
        const UpdateInfo whole = f.serveFile(QStringLiteral("/whole.deb"), data);
        qint64 received = 0;
        auto first = launch(f.service->downloadUpdate(held, [&](qint64 r, std::optional<qint64>) { received = r; }));
        QTRY_VERIFY_WITH_TIMEOUT(received == 1000, 10000);
        auto second = launch(f.service->downloadUpdate(whole));
        QTRY_VERIFY_WITH_TIMEOUT(first->has_value() && second->has_value(), 20000);
        QVERIFY(!(*first)->ok());
        QVERIFY2((*second)->ok(), qPrintable((*second)->error));
        QCOMPARE(updateFolders(f.temp.path()).size(), 1);
    }

    // Destroying the service mid-transfer still completes the pending task with a failure and
    // removes its folder; the result holder outlives the service.
    void serviceGoneMidDownloadRemovesTheFolder()
    {
        Fixture f;
        const QByteArray data = randomBytes(100000);
        UpdateInfo info = f.serveFile(QStringLiteral("/e.deb"), data);
        f.http.setResponse(QStringLiteral("/e.deb"), {200, data, true, 2000});
        qint64 received = 0;
        auto result = launch(f.service->downloadUpdate(info, [&](qint64 r, std::optional<qint64>) { received = r; }));
        QTRY_VERIFY_WITH_TIMEOUT(received == 2000, 10000);
        f.service.reset();
        QTRY_VERIFY_WITH_TIMEOUT(result->has_value(), 5000);
        QVERIFY(!(*result)->ok());
        QCOMPARE(updateFolders(f.temp.path()), QStringList());
    }

    void fileNameFromAddress_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        // The fallback is a fixed prefix plus the number passed as the second argument, used
        // whenever the address yields no usable name.
        const QString fallback = QStringLiteral("TarnwickUpdate-1760000000123");
        QTest::newRow("plain") << "https://h/d/tarnwick_1.2_amd64.deb" << "tarnwick_1.2_amd64.deb";
        QTest::newRow("query ignored") << "https://h/d/Tarnwick.dmg?sig=1" << "Tarnwick.dmg";
        QTest::newRow("no segment") << "https://h/" << fallback;
        QTest::newRow("no path") << "https://h" << fallback;
        // A last segment of "..", written plainly or percent-encoded, falls back instead of naming
        // the file.
        QTest::newRow("dot dot") << "https://h/d/.." << fallback;
        // Decoded slashes only part segments: the name is still the last one.
        QTest::newRow("encoded slash") << "https://h/d/..%2F..%2Fetc%2Fx" << "x";
        QTest::newRow("encoded dot dot") << "https://h/d/%2E%2E" << fallback;
    }
    void fileNameFromAddress()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(UpdateService::_fileNameFromUrl(QUrl(url), 1760000000123), name);
    }

    // On Linux the package is handed to xdg-open through a detached start; the recording launcher
    // writes detached starts with a "detached:" prefix.
    void installOnLinuxOpensThePackage()
    {
        Fixture f;
        const QString package = f.temp.filePath(QStringLiteral("tarnwick.deb"));
        QFile(package).open(QIODevice::WriteOnly);
        auto started = launch(f.service->installUpdate(package));
        QTRY_VERIFY(started->has_value());
        QVERIFY(**started);
        QCOMPARE(f.launcher.commands, QList<QStringList>{QStringList({QStringLiteral("detached:xdg-open"), package})});

        // The desktop could not start the handler.
        f.launcher.commands.clear();
        // Makes the recorded detached start report failure, which must fail the install and log
        // the install failure prefix.
        f.launcher.detachedStarts = false;
        LogCapture log;
        auto refused = launch(f.service->installUpdate(package));
        QTRY_VERIFY(refused->has_value());
        QVERIFY(!**refused);
        QVERIFY(log.contains(QStringLiteral("UpdateService: install failed: ")));

        // A file that is gone starts nothing.
        f.launcher.commands.clear();
        // A missing file fails before any command is started.
        auto missing = launch(f.service->installUpdate(f.temp.filePath(QStringLiteral("gone.deb"))));
        QTRY_VERIFY(missing->has_value());
        QVERIFY(!**missing);
        QVERIFY(f.launcher.commands.isEmpty());
    }

    // Ages are set so the first listed volume is newest. An app on the second-newest volume is
    // found but one on the fourth is not, and then the newest volume itself is opened; a failed
    // hdiutil exit or no volume at all fails with nothing opened.
    void installOnMacMountsAndOpens_data()
    {
        QTest::addColumn<QStringList>("volumes");   // newest first; "Name:App.app" has an app
        QTest::addColumn<int>("hdiutilExit");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QString>("opened");        // relative to the volumes folder; "" for none
        QTest::newRow("app on the newest volume")
            << QStringList{"Tarnwick:Tarnwick.app", "Other:Other.app"} << 0 << true << "Tarnwick/Tarnwick.app";
        QTest::newRow("app on the second volume")
            << QStringList{"Plain", "Tarnwick:Tarnwick.app"} << 0 << true << "Tarnwick/Tarnwick.app";
        QTest::newRow("app only on the fourth volume: newest opened")
            << QStringList{"A", "B", "C", "D:D.app"} << 0 << true << "A";
        QTest::newRow("no app: newest volume opened") << QStringList{"A", "B"} << 0 << true << "A";
        QTest::newRow("no volumes") << QStringList{} << 0 << false << "";
        QTest::newRow("hdiutil fails") << QStringList{"Tarnwick:Tarnwick.app"} << 1 << false << "";
    }
    void installOnMacMountsAndOpens()
    {
        QFETCH(QStringList, volumes);
        QFETCH(int, hdiutilExit);
        QFETCH(bool, expected);
        QFETCH(QString, opened);
        Fixture f(UpdatePlatform::macos);
        // Exit code the recording launcher returns for the blocking hdiutil run.
        f.launcher.runExitCode = hdiutilExit;
        for (int i = 0; i < volumes.size(); ++i) {
            const QStringList parts = volumes[i].split(u':');
            const QString volume = f.volumes.filePath(parts[0]);
            QVERIFY(QDir().mkpath(volume));
            if (parts.size() > 1) {
                // A volume named with an app gets an .app folder plus a plain file beside it, so
                // the search must pick out the app.
                QVERIFY(QDir().mkpath(volume + u'/' + parts[1]));
                QFile(volume + QStringLiteral("/readme.txt")).open(QIODevice::WriteOnly);
            }
            // First volume 100 s old, second 200 s, and so on, so list order is newest first.
            setModified(volume, 100 * (i + 1));
        }
        const QString image = f.temp.filePath(QStringLiteral("Tarnwick.dmg"));
        QFile(image).open(QIODevice::WriteOnly);
        auto result = launch(f.service->installUpdate(image));
        QTRY_VERIFY(result->has_value());
        QCOMPARE(**result, expected);
        QList<QStringList> commands;
        // The image is always attached first with -nobrowse through a blocking run; only when an
        // open is expected does a detached open of the chosen path follow.
        commands << QStringList{QStringLiteral("hdiutil"), QStringLiteral("attach"), image, QStringLiteral("-nobrowse")};
        if (!opened.isEmpty())
            commands << QStringList{QStringLiteral("detached:open"), f.volumes.filePath(opened)};
        QCOMPARE(f.launcher.commands, commands);
    }

    void processLauncherRunsPrograms()
    {
        ProcessUpdateLauncher launcher;
        // The real launcher returns the program's exit code, here 3.
        auto code = launch(launcher.run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 3")}));
        QTRY_VERIFY_WITH_TIMEOUT(code->has_value(), 10000);
        QCOMPARE(**code, 3);
        auto missing = launch(launcher.run(QStringLiteral("/nonexistent/tw-hdiutil"), {}));
        QTRY_VERIFY_WITH_TIMEOUT(missing->has_value(), 10000);
        // A program that cannot start gives -1 from run and false from startDetached.
        QCOMPARE(**missing, -1);
        QVERIFY(!launcher.startDetached(QStringLiteral("/nonexistent/tw-xdg-open"), {}));
        QTemporaryDir dir;
        const QString marker = dir.filePath(QStringLiteral("started"));
        // With sh -c the word after the script becomes $0, so the marker path is the file touched;
        // its appearance shows the detached program really ran.
        QVERIFY(launcher.startDetached(QStringLiteral("/bin/sh"),
                                       {QStringLiteral("-c"), QStringLiteral("touch \"$0\""), marker}));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
    }
};

QTEST_MAIN(TstUpdateService)
#include "tst_update_service.moc"
