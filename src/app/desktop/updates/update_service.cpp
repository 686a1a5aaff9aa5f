#include "desktop/updates/update_service.h"

#include "core/clock.h"
#include "core/log.h"
#include "desktop/updates/update_jobs.h"
#include "desktop/updates/update_launcher.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QStringDecoder>

#ifndef TW_UPDATE_HOST
#define TW_UPDATE_HOST "tarnwick.app"
#endif

namespace tw {

namespace {

const QString kTag = QStringLiteral("UpdateService: ");

// An optional string member: absent is fine, any other type is not.
bool optionalString(const QJsonObject &o, const QString &key, QString *out, QString *error)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return true;
    if (!it->isString()) {
        *error = QStringLiteral("\"%1\" is not a string").arg(key);
        return false;
    }
    *out = it->toString();
    return true;
}

bool optionalObject(const QJsonObject &o, const QString &key, QJsonObject *out, QString *error)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return true;
    if (!it->isObject()) {
        *error = QStringLiteral("\"%1\" is not an object").arg(key);
        return false;
    }
    *out = it->toObject();
    return true;
}

} // namespace

UpdateService::UpdateService(QObject *parent) : UpdateService(Options{}, parent) {}

UpdateService::UpdateService(Options options, QObject *parent)
    : QObject(parent),
      m_options(std::move(options)),
      m_clock(m_options.clock ? m_options.clock : Clock::system()),
      m_launcher(m_options.launcher),
      m_network(new QNetworkAccessManager(this))
{
    if (!m_launcher) {
        m_ownLauncher = std::make_unique<ProcessUpdateLauncher>();
        m_launcher = m_ownLauncher.get();
    }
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
    if (!override.isEmpty())
        return QUrl(override);
    return QUrl(QStringLiteral("https://") + QStringLiteral(TW_UPDATE_HOST));
}

QUrl UpdateService::manifestUrl() const
{
    QUrl url = m_options.baseUrl;
    url.setPath(manifestPath);
    return url;
}

// --- versions ----------------------------------------------------------------

QList<int> UpdateService::_versionParts(const QString &text)
{
    static const QRegularExpression leadingV(QStringLiteral("^[vV]\\s*"));
    QString t = text.trimmed();
    t.remove(leadingV);
    const qsizetype plus = t.indexOf(u'+');
    if (plus >= 0)
        t.truncate(plus);
    QList<int> parts;
    for (const QString &piece : t.split(u'.')) {
        bool ok = false;
        const int n = piece.trimmed().toInt(&ok, 10);
        parts << (ok ? n : 0);
    }
    return parts;
}

bool UpdateService::isNewerVersion(const QString &text)
{
    const QList<int> theirs = _versionParts(text);
    const QList<int> ours = _versionParts(runningVersion);
    const qsizetype n = std::max(theirs.size(), ours.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int a = i < theirs.size() ? theirs[i] : 0;
        const int b = i < ours.size() ? ours[i] : 0;
        if (a != b)
            return a > b;
    }
    return false;
}

// --- check -------------------------------------------------------------------

UpdateCheckResult UpdateService::parseManifest(const QByteArray &body, UpdatePlatform platform, QString *error)
{
    QString localError;
    QString &err = error ? *error : localError;
    const UpdateCheckResult failed{UpdateCheckResultStatus::error, std::nullopt};

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(body);
    if (decoder.hasError()) {
        err = QStringLiteral("manifest is not valid UTF-8");
        return failed;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        err = QStringLiteral("manifest is not JSON: ") + parseError.errorString();
        return failed;
    }
    if (!doc.isObject()) {
        err = QStringLiteral("manifest is not a JSON object");
        return failed;
    }
    const QJsonObject root = doc.object();
    const QString key = platformKey(platform);

    QJsonObject urls, digests;
    QString version, notes, url, sha256;
    bool hasDigest = false;
    if (!optionalObject(root, QStringLiteral("urls"), &urls, &err)
        || !optionalObject(root, QStringLiteral("sha256"), &digests, &err)
        || !optionalString(root, QStringLiteral("version"), &version, &err)
        || !optionalString(root, QStringLiteral("notes"), &notes, &err)
        || !optionalString(urls, key, &url, &err))
        return failed;
    if (digests.contains(key)) {
        if (!optionalString(digests, key, &sha256, &err))
            return failed;
        hasDigest = true;
    }

    if (url.isEmpty()) {
        err = QStringLiteral("manifest has no \"%1\" download address").arg(key);
        return failed;
    }
    version = version.trimmed();
    if (version.isEmpty() || !isNewerVersion(version))
        return {UpdateCheckResultStatus::upToDate, std::nullopt};
    UpdateInfo info;
    info.version = version;
    info.notes = notes;
    info.downloadUrl = url;
    if (hasDigest)
        info.sha256 = sha256;
    return {UpdateCheckResultStatus::updateAvailable, info};
}

QCoro::Task<UpdateCheckResult> UpdateService::checkForUpdate()
{
    const UpdatePlatform platform = m_options.platform;
    QPointer<UpdateManifestFetch> fetch =
        new UpdateManifestFetch(m_network, manifestUrl(), m_clock, m_options.checkTimeoutMs, this);
    // The fetch may go with the service while we wait; the outcome is ours either way.
    const UpdateManifestFetch::Outcome outcome = co_await fetch->result().wait();
    if (fetch)
        fetch->deleteLater();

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
    const QString name = url.fileName(QUrl::FullyDecoded);
    // The name comes from outside: it must stay a plain name inside our folder.
    const bool plain = !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..")
        && !name.contains(u'/') && !name.contains(u'\\') && !name.contains(QChar(0));
    return plain ? name : QStringLiteral("TarnwickUpdate-") + QString::number(nowMs);
}

QCoro::Task<UpdateDownloadResult> UpdateService::downloadUpdate(UpdateInfo info, ProgressFn onProgress)
{
    cancelDownload();
    QPointer<UpdateService> self(this);
    QPointer<UpdateDownloadJob> job = new UpdateDownloadJob(m_network, info, std::move(onProgress), m_clock,
                                                            m_options.tempDir, m_options.downloadConnectTimeoutMs,
                                                            this);
    m_download = job;
    const UpdateDownloadResult result = co_await job->result().wait();
    if (self && job) {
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
    const QFileInfoList volumes = QDir(volumesDir).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Time);
    if (volumes.isEmpty()) {
        twLog(kTag, QStringLiteral("install failed: no volume in ") + volumesDir);
        return false;
    }
    QString target = volumes.first().filePath();
    for (qsizetype i = 0; i < std::min<qsizetype>(3, volumes.size()); ++i) {
        const QFileInfoList apps = QDir(volumes[i].filePath())
                                       .entryInfoList({QStringLiteral("*.app")}, QDir::Dirs | QDir::NoDotAndDotDot,
                                                      QDir::Name);
        if (!apps.isEmpty()) {
            target = apps.first().filePath();
            break;
        }
    }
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
    if (!QFileInfo::exists(path))
        co_return false;
    if (m_options.platform == UpdatePlatform::linuxDesktop)
        co_return startLinuxInstaller(m_launcher, path);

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
