#pragma once

#include "desktop/updates/update_pending.h"
#include "desktop/updates/update_service.h"

#include <QCryptographicHash>
#include <QFile>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace tw {

class Clock;
class Timer;

// Fetches the manifest: the connection, the response head and the whole
// body each have their own time limit; the body is capped.
class UpdateManifestFetch final : public QObject {
    Q_OBJECT
public:
    struct Outcome {
        QByteArray body;
        QString error; // empty on success
    };
    static constexpr qint64 maxBytes = 1024 * 1024;

    UpdateManifestFetch(QNetworkAccessManager *network, const QUrl &url, Clock *clock, int timeoutMs,
                        QObject *parent);
    ~UpdateManifestFetch() override;

    UpdatePending<Outcome> &result() { return m_result; }

private:
    void arm(const char *phase);
    void fail(const QString &error);
    void onHead();
    void onReadyRead();
    void onFinished();

    QPointer<QNetworkReply> m_reply;
    Timer *m_timer;
    int m_timeoutMs;
    QString m_phase;
    bool m_headSeen = false;
    QByteArray m_body;
    UpdatePending<Outcome> m_result;
};

// One download: streams the body to a new "tw_update…" folder chunk by chunk,
// hashing as it goes, and removes the folder on every failure.
class UpdateDownloadJob final : public QObject {
    Q_OBJECT
public:
    UpdateDownloadJob(QNetworkAccessManager *network, const UpdateInfo &info, UpdateService::ProgressFn onProgress,
                      Clock *clock, const QString &tempDir, int connectTimeoutMs, QObject *parent);
    ~UpdateDownloadJob() override;

    UpdatePending<UpdateDownloadResult> &result() { return m_result; }
    // Closes the connection at once; the download fails with this text.
    void cancel(const QString &reason);

private:
    void fail(const QString &error);
    bool onHead();
    void onReadyRead();
    void onFinished();
    void removeFolder();

    QPointer<QNetworkReply> m_reply;
    UpdateInfo m_info;
    UpdateService::ProgressFn m_onProgress;
    Clock *m_clock;
    Timer *m_connectTimer;
    QString m_tempDir;
    bool m_headSeen = false;
    QString m_folder;
    QFile m_file;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    qint64 m_received = 0;
    std::optional<qint64> m_total;
    UpdatePending<UpdateDownloadResult> m_result;
};

} // namespace tw
