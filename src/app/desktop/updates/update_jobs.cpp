/*
 * Runs the updater's two network jobs on a Qt network reply. UpdateManifestFetch reads a capped
 * manifest body into memory, while UpdateDownloadJob streams the installer into a new temporary
 * folder and hashes it with SHA-256. Both follow the same path: metaDataChanged, readyRead and
 * finished all lead through onHead(), which skips redirects and checks once for HTTP 200, then
 * through the body reader, until onFinished() settles the result. Every failure goes through
 * fail(), which stops the timer, detaches the reply and aborts it on the next loop turn, then
 * completes the UpdatePending. Because the first value wins, later signals and the destructor's
 * fail() do nothing.
 */
#include "desktop/updates/update_jobs.h"

#include "core/clock.h"

#include <QDateTime>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryDir>

namespace tw {

namespace {

// Each file write takes at most 64 KiB, so a large buffered body is handed out as several chunks,
// with a progress report after each one.
constexpr qint64 kChunkBytes = 64 * 1024;
constexpr qint64 kReadBufferBytes = 256 * 1024;

QNetworkRequest makeRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // Redirects only to equally safe places (never https → http).
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // The User-Agent is a fixed name, a slash and UpdateService::runningVersion.
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Tarnwick/") + UpdateService::runningVersion);
    return request;
}

int statusOf(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// Closes the connection on the next turn of the loop: a reply must not be
// aborted from inside its own error report.
void abortSoon(QNetworkReply *reply)
{
    QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
}

bool isRedirect(QNetworkReply *reply)
{
    const int status = statusOf(reply);
    // A 3xx status with a redirect target is an intermediate reply that the redirect policy will
    // follow, so its head is not judged. A 3xx status without a target falls through and fails as
    // a non-200 status.
    return status >= 300 && status < 400 && reply->attribute(QNetworkRequest::RedirectionTargetAttribute).isValid();
}

} // namespace

// --- manifest ----------------------------------------------------------------

UpdateManifestFetch::UpdateManifestFetch(QNetworkAccessManager *network, const QUrl &url, Clock *clock,
                                         int timeoutMs, QObject *parent)
    : QObject(parent), m_timer(clock->createTimer(this)), m_timeoutMs(timeoutMs)
{
    m_timer->setSingleShot(true);
    // The message names the phase armed last, for example "response head timed out".
    connect(m_timer, &Timer::timeout, this, [this] { fail(m_phase + QStringLiteral(" timed out")); });
    m_reply = network->get(makeRequest(url));
    m_reply->setParent(this);
    // Once the request is out, the same timer is restarted for the wait on the response head,
    // unless the head has already arrived.
    connect(m_reply, &QNetworkReply::requestSent, this, [this] {
        if (!m_headSeen)
            arm("response head");
    });
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &UpdateManifestFetch::onHead);
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateManifestFetch::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateManifestFetch::onFinished);
    // Each arm() restarts the single timer, so timeoutMs bounds each phase separately: connecting,
    // waiting for the head, and then the whole body.
    arm("connection");
}

// A fetch destroyed before it finishes still completes its result with "cancelled", so the
// awaiting coroutine resumes and sees an error.
UpdateManifestFetch::~UpdateManifestFetch() { fail(QStringLiteral("cancelled")); }

void UpdateManifestFetch::arm(const char *phase)
{
    m_phase = QString::fromLatin1(phase);
    m_timer->start(m_timeoutMs);
}

void UpdateManifestFetch::fail(const QString &error)
{
    if (m_result.isDone())
        return;
    m_timer->stop();
    if (m_reply) {
        // Disconnecting before the abort keeps the reply's finished signal from reaching
        // onFinished() after the result is already set.
        disconnect(m_reply, nullptr, this, nullptr);
        abortSoon(m_reply);
    }
    m_result.complete({{}, error});
}

void UpdateManifestFetch::onHead()
{
    // Redirect heads return without setting m_headSeen, so the head that gets checked is the one
    // from the final reply after the redirect.
    if (m_headSeen || m_result.isDone() || isRedirect(m_reply))
        return;
    m_headSeen = true;
    const int status = statusOf(m_reply);
    if (status != 200) {
        fail(QStringLiteral("HTTP %1").arg(status));
        return;
    }
    // The body's limit starts at the head and is not restarted by incoming data, so a slow body
    // still fails while bytes keep arriving.
    arm("response body");
}

void UpdateManifestFetch::onReadyRead()
{
    onHead();
    if (m_result.isDone())
        return;
    // A manifest is small; anything past the cap is not one.
    m_body += m_reply->read(maxBytes + 1 - m_body.size());
    if (m_body.size() > maxBytes)
        fail(QStringLiteral("manifest larger than %1 bytes").arg(maxBytes));
}

void UpdateManifestFetch::onFinished()
{
    if (m_result.isDone())
        return;
    // A status of 0 means no HTTP head arrived, as with a connection error. The head check is then
    // skipped and the reply's error decides below.
    if (statusOf(m_reply) != 0)
        onHead();
    if (m_result.isDone())
        return;
    if (m_reply->error() != QNetworkReply::NoError) {
        fail(m_reply->errorString());
        return;
    }
    // Any bytes still buffered are read, and the size cap is applied to them, before the body is
    // delivered.
    onReadyRead();
    if (m_result.isDone())
        return;
    m_timer->stop();
    m_result.complete({m_body, {}});
}

// --- download ----------------------------------------------------------------

UpdateDownloadJob::UpdateDownloadJob(QNetworkAccessManager *network, const UpdateInfo &info,
                                     UpdateService::ProgressFn onProgress, Clock *clock, const QString &tempDir,
                                     int connectTimeoutMs, QObject *parent)
    : QObject(parent),
      m_info(info),
      m_onProgress(std::move(onProgress)),
      m_clock(clock),
      m_connectTimer(clock->createTimer(this)),
      m_tempDir(tempDir)
{
    m_connectTimer->setSingleShot(true);
    connect(m_connectTimer, &Timer::timeout, this, [this] { fail(QStringLiteral("connection timed out")); });
    const QUrl url(m_info.downloadUrl);
    // Only absolute URLs are accepted. A relative or malformed downloadUrl completes the result at
    // once and sends no request, so m_reply stays null.
    if (!url.isValid() || url.isRelative()) {
        // Completed at once; the waiter still resumes from the event loop.
        m_result.complete({{}, QStringLiteral("invalid download address")});
        return;
    }
    m_reply = network->get(makeRequest(url));
    m_reply->setParent(this);
    // Bounded memory: the reply holds at most this much before we read it.
    m_reply->setReadBufferSize(kReadBufferBytes);
    // Only the connection has a time limit. Once the request is sent the timer stops, and the
    // transfer may take as long as it needs.
    connect(m_reply, &QNetworkReply::requestSent, m_connectTimer, &Timer::stop);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &UpdateDownloadJob::onHead);
    connect(m_reply, &QNetworkReply::readyRead, this, &UpdateDownloadJob::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &UpdateDownloadJob::onFinished);
    m_connectTimer->start(connectTimeoutMs);
}

UpdateDownloadJob::~UpdateDownloadJob() { fail(QStringLiteral("Download cancelled")); }

void UpdateDownloadJob::cancel(const QString &reason) { fail(reason); }

void UpdateDownloadJob::fail(const QString &error)
{
    if (m_result.isDone())
        return;
    m_connectTimer->stop();
    if (m_reply) {
        disconnect(m_reply, nullptr, this, nullptr);
        abortSoon(m_reply);
    }
    // The file is closed before removeFolder(), so the partial file is deleted along with its
    // folder.
    m_file.close();
    removeFolder();
    m_result.complete({{}, error});
}

void UpdateDownloadJob::removeFolder()
{
    if (m_folder.isEmpty())
        return;
    // The folder and everything in it are removed. m_folder is then cleared, so a second call does
    // nothing.
    QDir(m_folder).removeRecursively();
    m_folder.clear();
}

bool UpdateDownloadJob::onHead()
{
    if (m_result.isDone())
        return false;
    if (m_headSeen)
        return true;
    // Returning false for a redirect head keeps onReadyRead() from writing any bytes of the
    // intermediate reply.
    if (isRedirect(m_reply))
        return false;
    m_headSeen = true;
    m_connectTimer->stop();
    const int status = statusOf(m_reply);
    if (status != 200) {
        fail(QStringLiteral("Download failed (HTTP %1)").arg(status));
        return false;
    }
    // The name is the URL's last path segment, or a timestamp-based name when that segment is not
    // a plain name.
    const QString name = UpdateService::_fileNameFromUrl(QUrl(m_info.downloadUrl), m_clock->wallMs());
    const QString root = m_tempDir.isEmpty() ? QDir::tempPath() : m_tempDir;
    // QTemporaryDir replaces the trailing XXXXXX with random characters, so every download gets a
    // fresh folder.
    QTemporaryDir folder(root + QStringLiteral("/tw_updateXXXXXX"));
    if (!folder.isValid()) {
        fail(QStringLiteral("could not create a folder in %1: %2").arg(root, folder.errorString()));
        return false;
    }
    // Auto-removal is switched off so the folder outlives this local object. It is deleted by
    // removeFolder() on failure and kept on success.
    folder.setAutoRemove(false);
    m_folder = folder.path();
    m_file.setFileName(m_folder + u'/' + name);
    // NewOnly makes the open fail rather than overwrite a file that already exists at that path.
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        fail(QStringLiteral("could not create %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return false;
    }
    const qint64 declared = m_reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    // A missing or zero Content-Length leaves m_total empty. Progress then reports no total, and
    // the length check in onFinished() is skipped.
    m_total = declared > 0 ? std::optional<qint64>(declared) : std::nullopt;
    return true;
}

void UpdateDownloadJob::onReadyRead()
{
    if (!onHead())
        return;
    // The loop drains everything buffered and re-checks the result on each turn, because a failed
    // write or a cancel made from the progress callback completes it.
    while (!m_result.isDone() && m_reply && m_reply->bytesAvailable() > 0) {
        const QByteArray chunk = m_reply->read(kChunkBytes);
        if (chunk.isEmpty())
            break;
        if (m_file.write(chunk) != chunk.size()) {
            fail(QStringLiteral("could not write %1: %2").arg(m_file.fileName(), m_file.errorString()));
            return;
        }
        // Each chunk is hashed as it is written, so the digest covers exactly the bytes in the
        // file without reading the file back.
        m_hash.addData(chunk);
        m_received += chunk.size();
        if (m_onProgress)
            m_onProgress(m_received, m_total);
    }
}

void UpdateDownloadJob::onFinished()
{
    if (m_result.isDone())
        return;
    if (statusOf(m_reply) != 0)
        onHead();
    if (m_result.isDone())
        return;
    if (m_reply->error() != QNetworkReply::NoError) {
        fail(m_reply->errorString());
        return;
    }
    onReadyRead();
    if (m_result.isDone())
        return;
    // Write errors may surface only on flush or close, so both are checked before the file counts
    // as complete.
    if (!m_file.flush()) {
        fail(QStringLiteral("could not write %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return;
    }
    m_file.close();
    if (m_file.error() != QFileDevice::NoError) {
        fail(QStringLiteral("could not write %1: %2").arg(m_file.fileName(), m_file.errorString()));
        return;
    }
    // For example, a declared length of 1000 with 998 bytes received fails with "received 998 of
    // 1000 bytes".
    if (m_total && m_received != *m_total) {
        fail(QStringLiteral("received %1 of %2 bytes").arg(m_received).arg(*m_total));
        return;
    }
    // Nothing is installed unless it is exactly what the manifest names.
    const QString expected = m_info.sha256.value_or(QString()).trimmed();
    // A manifest that gives no digest fails the download rather than skipping the check.
    if (expected.isEmpty()) {
        fail(QStringLiteral("the manifest gives no SHA-256 digest for this download"));
        return;
    }
    const QString actual = QString::fromLatin1(m_hash.result().toHex());
    // toHex() yields lowercase and the comparison ignores case, so a digest written in uppercase
    // in the manifest still matches.
    if (expected.compare(actual, Qt::CaseInsensitive) != 0) {
        fail(QStringLiteral("SHA-256 mismatch: expected %1, got %2").arg(expected.toLower(), actual));
        return;
    }
    const QString path = m_file.fileName();
    // On success the folder is not removed, and the result carries the path of the downloaded
    // file.
    m_result.complete({path, {}});
}

} // namespace tw
