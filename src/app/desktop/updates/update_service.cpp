/*
 * Checks for, downloads and starts installing updates through coroutines, each of which creates a
 * job and awaits its UpdatePending result. checkForUpdate() fetches the manifest from the base URL
 * and turns it into an UpdateCheckResult for the configured platform. downloadUpdate() runs one
 * UpdateDownloadJob at a time, tracked in m_download, so a new download, cancelDownload() or
 * destruction of the service ends the previous one. installUpdate() hands the file to xdg-open on
 * Linux; on macOS it attaches the disk image with hdiutil and opens what it finds among the
 * volumes. Jobs are children of the service, and the coroutines guard both with QPointer because
 * either may be gone when they resume.
 */
#include "desktop/updates/update_service.h"

#include "core/clock.h"
#include "core/log.h"
#include "desktop/updates/update_jobs.h"
#include "desktop/updates/update_launcher.h"
#include "protocol/update_manifest.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QStringDecoder>

#ifndef TW_UPDATE_HOST
// The host can be set at build time; this default applies only when it is not.
#define TW_UPDATE_HOST "tarnwick.app"
#endif

namespace tw {

namespace {

const QString kTag = QStringLiteral("UpdateService: ");

} // namespace

UpdateService::UpdateService(QObject *parent) : UpdateService(Options{}, parent) {}

UpdateService::UpdateService(Options options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : Clock::system()),
      m_launcher(m_options.launcher),
      m_network(new QNetworkAccessManager(this))
{
    // With no launcher in the options, the service creates and owns a ProcessUpdateLauncher
    // through m_ownLauncher. A launcher passed in the options is only borrowed.
    if (!m_launcher) {
        m_ownLauncher = std::make_unique<ProcessUpdateLauncher>();
        m_launcher = m_ownLauncher.get();
    }
    // An empty base URL in the options is replaced by defaultBaseUrl(), so callers may leave it
    // unset.
    if (m_options.baseUrl.isEmpty())
        m_options.baseUrl = defaultBaseUrl();
}

UpdateService::~UpdateService()
{
    // A download still running fails and removes its folder.
    if (m_download)
        m_download->cancel(QStringLiteral("Download cancelled"));
}

UpdatePlatform UpdateService::currentPlatform()
{
#ifdef Q_OS_MACOS
    return UpdatePlatform::macos;
#else
    return UpdatePlatform::linuxDesktop;
#endif
}

QString UpdateService::platformKey(UpdatePlatform platform)
{
    return platform == UpdatePlatform::macos ? QStringLiteral("macos") : QStringLiteral("linux");
}

QUrl UpdateService::defaultBaseUrl()
{
    // Test programs point every console at a local address so that no test
    // ever reaches the real site.
    const QString override = qEnvironmentVariable("TW_UPDATE_BASE_URL");
    // Any non-empty value of the variable wins over the build-time host.
    if (!override.isEmpty())
        return QUrl(override);
    return QUrl(QStringLiteral("https://") + QStringLiteral(TW_UPDATE_HOST));
}

QUrl UpdateService::manifestUrl() const
{
    QUrl url = m_options.baseUrl;
    // setPath replaces any path in the base URL, while its scheme, host and port are kept.
    url.setPath(manifestPath);
    return url;
}

// --- versions ----------------------------------------------------------------

QList<int> UpdateService::_versionParts(const QString &text)
{
    return update::versionParts(text);
}

bool UpdateService::isNewerVersion(const QString &text)
{
    return update::isNewerVersion(text, runningVersion);
}

// --- check -------------------------------------------------------------------

UpdateCheckResult UpdateService::parseManifest(const QByteArray &body, UpdatePlatform platform, QString *error)
{
    const std::optional<update::Manifest> manifest = update::parseManifest(body, platformKey(platform), error);
    if (!manifest)
        return {UpdateCheckResultStatus::error, std::nullopt};
    const QString version = manifest->version.trimmed();
    // A manifest with an empty version, or a version not newer than runningVersion, reports up to
    // date even when it names a download.
    if (version.isEmpty() || !isNewerVersion(version))
        return {UpdateCheckResultStatus::upToDate, std::nullopt};
    UpdateInfo info;
    info.version = version;
    info.notes = manifest->notes;
    info.downloadUrl = manifest->downloadUrl;
    info.sha256 = manifest->sha256;
    return {UpdateCheckResultStatus::updateAvailable, info};
}

QCoro::Task<UpdateCheckResult> UpdateService::checkForUpdate()
{
    // The platform is copied before the await. After the await only locals and static functions
    // are used, so a service destroyed meanwhile is never touched.
    const UpdatePlatform platform = m_options.platform;
    QPointer<UpdateManifestFetch> fetch =
        new UpdateManifestFetch(m_network, manifestUrl(), m_clock, m_options.checkTimeoutMs, this);
    // The fetch may go with the service while we wait; the outcome is ours either way.
    const UpdateManifestFetch::Outcome outcome = co_await fetch->result().wait();
    // A fetch destroyed together with the service has already completed with "cancelled", which
    // lands in the error branch below.
    if (fetch)
        fetch->deleteLater();

    // Network errors and manifest errors are both logged with the "check failed" prefix and
    // returned as an error status with no info.
    if (!outcome.error.isEmpty()) {
        twLog(kTag, QString::fromLatin1("check failed: ") + outcome.error);
        co_return UpdateCheckResult{UpdateCheckResultStatus::error, std::nullopt};
    }
    QString error;
    const UpdateCheckResult result = parseManifest(outcome.body, platform, &error);
    if (result.status == UpdateCheckResultStatus::error)
        twLog(kTag, QString::fromLatin1("check failed: ") + error);
    co_return result;
}

// --- download ----------------------------------------------------------------

QString UpdateService::_fileNameFromUrl(const QUrl &url, qint64 nowMs)
{
    // FullyDecoded turns "%2F" into "/" and "%00" into a null character, which is why the check
    // below runs on the decoded name.
    const QString name = url.fileName(QUrl::FullyDecoded);
    // The name comes from outside: it must stay a plain name inside our folder.
    const bool plain = !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
    // For example, a URL ending in "/" has an empty file name, which gives the fixed prefix
    // followed by nowMs.
    return plain ? name : QStringLiteral("TarnwickUpdate-") + QString::number(nowMs);
}

QCoro::Task<UpdateDownloadResult> UpdateService::downloadUpdate(UpdateInfo info, ProgressFn onProgress)
{
    // An earlier download still running completes with "Download cancelled" and removes its folder
    // before the new one starts.
    cancelDownload();
    QPointer<UpdateService> self(this);
    QPointer<UpdateDownloadJob> job = new UpdateDownloadJob(m_network, info, std::move(onProgress), m_clock,
                                                            m_options.tempDir, m_options.downloadConnectTimeoutMs,
                                                            this);
    m_download = job;
    const UpdateDownloadResult result = co_await job->result().wait();
    // self guards the member access below. If the service was destroyed, the job went with it as
    // its child, and only the result is returned.
    if (self && job) {
        // m_download is cleared only while it still points at this job, since cancelDownload() or
        // a newer downloadUpdate() may have replaced it.
        if (m_download == job)
            m_download = nullptr;
        job->deleteLater();
    }
    co_return result;
}

void UpdateService::cancelDownload()
{
    if (!m_download)
        return;
    // m_download is cleared before cancel(), so the slot is already free when the job's completion
    // schedules the waiting coroutine.
    UpdateDownloadJob *job = m_download;
    m_download = nullptr;
    job->cancel(QStringLiteral("Download cancelled"));
}

// --- install -----------------------------------------------------------------

namespace {

// After the image is mounted: the first application found on one of the three
// newest volumes, else the newest volume itself in the file browser.
bool openFromVolumes(UpdateLauncher *launcher, const QString &volumesDir)
{
    // QDir::Time sorts by modification time, newest first, so the most recently changed volume
    // comes first.
    const QFileInfoList volumes = QDir(volumesDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Time);
    if (volumes.isEmpty()) {
        twLog(kTag, QStringLiteral("install failed: no volume in ") + volumesDir);
        return false;
    }
    QString target = volumes.first().filePath();
    // Only the first three volumes are searched. Within each one, .app folders are sorted by name
    // and the first is taken.
    for (qsizetype i = 0; i < std::min<qsizetype>(3, volumes.size()); ++i) {
        const QFileInfoList apps = QDir(volumes[i].filePath())
                                       .entryInfoList({QStringLiteral("*.app")}, QDir::Dirs | QDir::NoDotAndDotDot,
                                                      QDir::Name);
        if (!apps.isEmpty()) {
            target = apps.first().filePath();
            break;
        }
    }
    // For example, if the second volume holds B.app and A.app, A.app is opened. If none of the
    // three holds an .app, the newest volume folder is opened instead.
    if (!launcher->startDetached(QStringLiteral("open"), {target})) {
        twLog(kTag, QStringLiteral("install failed: could not start open"));
        return false;
    }
    return true;
}

bool startLinuxInstaller(UpdateLauncher *launcher, const QString &path)
{
    // The desktop's default handler hands a .deb to the software installer.
    if (launcher->startDetached(QStringLiteral("xdg-open"), {path}))
        return true;
    twLog(kTag, QStringLiteral("install failed: could not start xdg-open"));
    return false;
}

QStringList attachArguments(const QString &path)
{
    return {QStringLiteral("attach"), path, QStringLiteral("-nobrowse")};
}

} // namespace

QCoro::Task<bool> UpdateService::installUpdate(QString path)
{
    // A path that no longer exists fails at once, without starting any program.
    if (!QFileInfo::exists(path))
        co_return false;
    if (m_options.platform == UpdatePlatform::linuxDesktop)
        co_return startLinuxInstaller(m_launcher, path);

    // The service may be destroyed while hdiutil runs, so self is checked after the await. The
    // launcher and the volumes folder are copied into locals, so nothing after the await reads
    // members.
    QPointer<UpdateService> self(this);
    UpdateLauncher *launcher = m_launcher;
    const QString volumesDir = m_options.volumesDir;
    const int code = co_await launcher->run(QString::fromLatin1("hdiutil"), attachArguments(path));
    if (!self)
        co_return false;
    if (code != 0) {
        twLog(kTag, QString::fromLatin1("install failed: hdiutil exited with code %1").arg(code));
        co_return false;
    }
    co_return openFromVolumes(launcher, volumesDir);
}

} // namespace tw
