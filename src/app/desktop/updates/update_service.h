#pragma once

#include "desktop/updates/update_pending.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

namespace tw {

class Clock;
class UpdateLauncher;

struct UpdateInfo {
    QString version;                // trimmed
    QString notes;                  // "" when absent
    QString downloadUrl;            // this platform's address
    std::optional<QString> sha256;  // this platform's digest, if the manifest has one
};

enum class UpdateCheckResultStatus { upToDate, updateAvailable, error };

struct UpdateCheckResult {
    UpdateCheckResultStatus status = UpdateCheckResultStatus::error;
    std::optional<UpdateInfo> info; // set for updateAvailable
};

// What downloadUpdate ends with: the file's path, or the first error.
struct UpdateDownloadResult {
    QString path;
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// Which installer the downloaded file is for.
enum class UpdatePlatform { linuxDesktop, macos };

// Checks the product site's manifest for a newer version, downloads it into a
// fresh "tw_update…" folder with progress, verifies its SHA-256 digest and
// opens the installer. Never throws: failures are results.
class UpdateService : public QObject {
    Q_OBJECT
public:
    using ProgressFn = std::function<void(qint64 received, std::optional<qint64> total)>;

    struct Options {
        // Scheme, host and port of the product site; the build's update host over HTTPS when empty.
        QUrl baseUrl;
        UpdatePlatform platform = currentPlatform();
        UpdateLauncher *launcher = nullptr; // runs processes for real when null (not owned)
        Clock *clock = nullptr;             // the system clock when null
        QString tempDir;                    // the system's temporary folder when empty
        QString volumesDir = QStringLiteral("/Volumes");
        int checkTimeoutMs = 10000;         // connection, response head and body each
        int downloadConnectTimeoutMs = 15000;
    };

    explicit UpdateService(QObject *parent = nullptr);
    explicit UpdateService(Options options, QObject *parent = nullptr);
    ~UpdateService() override;

    static inline const QString runningVersion = QStringLiteral("1.0.1");
    static inline const QString manifestPath = QStringLiteral("/downloads/tarnwick/manifest.json");

    static UpdatePlatform currentPlatform();
    static QString platformKey(UpdatePlatform platform);
    // https://<update host>, the product site of this build.
    static QUrl defaultBaseUrl();
    QUrl manifestUrl() const;
    UpdatePlatform platform() const { return m_options.platform; }

    static bool isNewerVersion(const QString &text);
    static QList<int> _versionParts(const QString &text);
    // Reads a manifest's bytes; error with a message on bad UTF-8, JSON or types.
    static UpdateCheckResult parseManifest(const QByteArray &body, UpdatePlatform platform, QString *error = nullptr);
    static QString _fileNameFromUrl(const QUrl &url, qint64 nowMs);

    QCoro::Task<UpdateCheckResult> checkForUpdate();
    // Streams info.downloadUrl to disk and checks it against info.sha256.
    QCoro::Task<UpdateDownloadResult> downloadUpdate(UpdateInfo info, ProgressFn onProgress = {});
    void cancelDownload();
    bool isDownloading() const { return !m_download.isNull(); }
    QCoro::Task<bool> installUpdate(QString path);

private:
    Options m_options;
    Clock *m_clock;
    UpdateLauncher *m_launcher;
    std::unique_ptr<UpdateLauncher> m_ownLauncher;
    QNetworkAccessManager *m_network;
    // The download in progress, if any.
    QPointer<class UpdateDownloadJob> m_download;
};

} // namespace tw
