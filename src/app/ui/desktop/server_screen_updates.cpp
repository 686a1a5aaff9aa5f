// The server screen's update flow: check, offer, download, install.
#include "ui/desktop/server_screen.h"

#include "core/clock.h"
#include "core/log.h"
#include "core/product.h"
#include "ui/widgets/theme.h"

#include <QLabel>
#include <QVBoxLayout>

namespace tw {

namespace {
// Awaited on m_clock in installAndQuit after the installer has started and before _quitApp runs.
constexpr int kQuitAfterInstallMs = 400;
// Key of the single OK button in the informational dialogs here; no handler is connected to those
// dialogs, so choosing it only closes them.
const QString kOk = QStringLiteral("ok");
} // namespace

// Needs m_updateSlot and m_checkUpdatesButton, which buildAboutCard creates, so it must run after
// buildView. The row's own buttons feed back into the cancel and download paths below.
void ServerScreen::buildUpdateRow()
{
    m_updateRow = new UpdateRow(m_clock);
    m_updateSlot->addWidget(m_updateRow);
    // A manual check passes true, so an up-to-date or failed result gets a dialog, unlike a silent
    // check.
    connect(m_checkUpdatesButton, &QPushButton::clicked, this, [this] { _checkForUpdates(true); });
    connect(m_updateRow, &UpdateRow::cancelRequested, this, &ServerScreen::cancelUpdateDownload);
    connect(m_updateRow, &UpdateRow::updateRequested, this, [this] {
        // The row's Update button can only download what the last check found; with no result, or
        // a result without info, the click does nothing.
        if (m_update.lastResult && m_update.lastResult->info)
            _startUpdateDownload(*m_update.lastResult->info);
    });
    redrawUpdates();
}

// Reads the checking flag from the session each time rather than trusting m_update, then disables
// the check button while a check or a download runs and pushes the whole m_update state into the
// row.
void ServerScreen::redrawUpdates()
{
    m_update.checking = m_session->isCheckingForUpdate();
    m_checkUpdatesButton->setChecking(m_update.checking);
    m_checkUpdatesButton->setEnabled(!m_update.checking && !m_update.downloading);
    m_updateRow->setState(m_update);
}

QCoro::Task<> ServerScreen::_checkForUpdates(bool announceUpToDate)
{
    // The check is the session's (start-up runs it too); its end comes back
    // through onUpdateChecked.
    if (m_session->isCheckingForUpdate() || m_update.downloading)
        co_return;
    co_await m_session->checkForUpdates(announceUpToDate);
}

// Stores the result before redrawing so the row, and its Update button, see the newest info. An
// available update always raises the offer; up-to-date and error results speak only when
// announceUpToDate is true.
void ServerScreen::onUpdateChecked(const UpdateCheckResult &result, bool announceUpToDate)
{
    m_update.lastResult = result;
    redrawUpdates();

    switch (result.status) {
    case UpdateCheckResultStatus::updateAvailable:
        // An updateAvailable result is expected to carry info; it is dereferenced without a check.
        showUpdateAvailableDialog(*result.info);
        break;
    case UpdateCheckResultStatus::upToDate:
        if (announceUpToDate)
            _showAppDialog(IconKind::checkCircle, palette::green, QString::fromUtf8("You're up to date"),
                           QString::fromUtf8("Tarnwick ") + UpdateService::runningVersion
                               + QString::fromUtf8(" is the latest version."),
                           {{kOk, QString::fromUtf8("OK")}});
        break;
    case UpdateCheckResultStatus::error:
        if (announceUpToDate)
            _showAppDialog(IconKind::cloudOff, palette::amber, QString::fromUtf8("Update check failed"),
                           QString::fromUtf8("Could not reach the update server. Check your internet connection and "
                                          "try again."),
                           {{kOk, QString::fromUtf8("OK")}});
        break;
    }
}

void ServerScreen::showUpdateAvailableDialog(const UpdateInfo &info)
{
    AppDialog *dialog = _showAppDialog(
        IconKind::update, palette::teal, QStringLiteral("Update available"),
        QStringLiteral("Version ") + info.version + QStringLiteral(" is available (you have ")
            + UpdateService::runningVersion + QStringLiteral(")."),
        {{QStringLiteral("later"), QStringLiteral("Later")},
         {QStringLiteral("download"), QStringLiteral("Download"), QStringLiteral("filled"), IconKind::download}});
    // Empty notes add nothing, leaving the dialog as _showAppDialog built it.
    if (!info.notes.isEmpty()) {
        // The release notes go right under the text, in grey.
        auto *notes = new QLabel(info.notes);
        notes->setObjectName(QStringLiteral("updateNotes"));
        notes->setProperty("role", QStringLiteral("muted"));
        notes->setWordWrap(true);
        notes->setTextFormat(Qt::PlainText);
        notes->setTextInteractionFlags(Qt::TextSelectableByMouse);
        auto *column = qobject_cast<QVBoxLayout *>(dialog->layout());
        // Defaults to just above the last two layout items, then moves to just after the last
        // widget whose role is body: with the body label at index 2, the notes go in at 3.
        int at = column->count() - 2;
        for (int i = 0; i < column->count(); ++i)
            if (column->itemAt(i)->widget() && column->itemAt(i)->widget()->property("role") == "body")
                at = i + 1;
        column->insertWidget(at, notes);
    }
    // info is captured by value, so Download fetches the version this dialog named even if a later
    // check replaces lastResult.
    connect(dialog, &AppDialog::chosen, this, [this, info](const QString &key) {
        if (key == QLatin1String("download"))
            _startUpdateDownload(info);
    });
}

// Only one download runs at a time. Each start takes a new generation number, and the progress
// callback and the final result act only if their generation is still current.
QCoro::Task<> ServerScreen::_startUpdateDownload(UpdateInfo info)
{
    if (m_update.downloading)
        co_return;
    // The screen can be destroyed while the download is awaited; self turns null then and every
    // later step checks it.
    QPointer<ServerScreen> self(this);
    const int generation = ++m_updateDownloadGeneration;
    m_update.downloading = true;
    m_update.fraction.reset();
    redrawUpdates();

    // Progress is dropped after a cancel (downloading is false) or once a newer download has
    // started.
    auto onProgress = [self, generation](qint64 received, std::optional<qint64> total) {
        if (!self || self->m_updateDownloadGeneration != generation || !self->m_update.downloading)
            return;
        // 5 MB received of a 20 MB total gives 0.25; an unknown total clears the fraction.
        self->m_update.fraction = total ? std::optional<double>(double(received) / double(*total)) : std::nullopt;
        self->redrawUpdates();
    };
    const UpdateDownloadResult result = co_await m_session->downloadUpdate(info, onProgress);
    // The failure is logged even when the result arrives too late to be shown.
    if (!result.ok())
        twLog(QString(), QString::fromUtf8("Update download failed: ") + result.error);
    // A newer download owns the state now, so this one must neither clear the flag nor show a
    // dialog.
    if (!self || generation != m_updateDownloadGeneration)
        co_return;
    m_update.downloading = false;
    redrawUpdates();
    if (result.ok())
        showInstallDialog(info, result.path);
    else
        showDownloadFailedDialog();
}

// Leaves the generation unchanged; clearing downloading is what makes the progress callback stop
// redrawing.
void ServerScreen::cancelUpdateDownload()
{
    m_session->cancelUpdateDownload();
    m_update.downloading = false;
    redrawUpdates();
}

// Offers the download page as the way out when the built-in download fails.
void ServerScreen::showDownloadFailedDialog()
{
    AppDialog *dialog = _showAppDialog(
        IconKind::error, palette::red, QStringLiteral("Download failed"),
        QStringLiteral("The update could not be downloaded. You can get the latest version manually from ")
            + product::siteHost + u'.',
        {{kOk, QStringLiteral("OK")}, {QStringLiteral("open"), QStringLiteral("Open download page")}});
    connect(dialog, &AppDialog::chosen, this, [this](const QString &key) {
        if (key == QLatin1String("open"))
            _openDownloadPage();
    });
}

void ServerScreen::showInstallDialog(const UpdateInfo &info, const QString &path)
{
    AppDialog *dialog = _showAppDialog(
        IconKind::taskDone, palette::green, QStringLiteral("Update downloaded"),
        QStringLiteral("Version ") + info.version
            + QStringLiteral(" is ready to install. Tarnwick will close during the installation — reopen it "
                             "afterwards."),
        {{QStringLiteral("later"), QStringLiteral("Not now")},
         {QStringLiteral("install"), QStringLiteral("Install and restart"), QStringLiteral("filled"),
          IconKind::install}});
    // path is captured so Install runs the file this dialog announced.
    connect(dialog, &AppDialog::chosen, this, [this, path](const QString &key) {
        if (key == QLatin1String("install"))
            installAndQuit(path);
    });
}

// If the installer does not start, the app stays open and the user is told to run it by hand. On
// success it waits kQuitAfterInstallMs, then quits.
QCoro::Task<> ServerScreen::installAndQuit(QString path)
{
    QPointer<ServerScreen> self(this);
    const bool started = co_await m_session->installUpdate(path);
    if (!self)
        co_return;
    if (!started) {
        _showAppDialog(IconKind::error, palette::red, QString::fromUtf8("Installer failed to start"),
                       QString::fromUtf8("Run the downloaded installer manually from your Downloads or Temp folder."),
                       {{kOk, QString::fromUtf8("OK")}});
        co_return;
    }
    co_await m_clock->sleep(kQuitAfterInstallMs);
    // Checked again because the screen may have gone during the sleep.
    if (self)
        _quitApp();
}

} // namespace tw
