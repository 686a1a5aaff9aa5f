/*
 * Implements a phone panel that browses a desktop's folders through a FileTransferClient,
 * downloads a tapped file, uploads picked files, and creates or renames entries. Each action sets
 * m_loading or m_busy, calls rebuild() to turn that state into enabled controls and messages, then
 * starts a coroutine that awaits the client. On resuming, every coroutine checks its copy of
 * m_alive, which the destructor clears, before touching the widget. Listing coroutines also
 * compare m_listingGeneration, so only the newest request reaches m_listing and the row model.
 * Outcomes go to one toast bar with an optional action button, and per-chunk progress is coalesced
 * by a single-shot timer.
 */
#include "ui/phone/tools/files_tool.h"
#include "ui/phone/tools/files_tool_rows.h"
#include "ui/phone/tools/tool_parts.h"
#include "ui/widgets/safe_name.h"

#include "core/clock.h"
#include "phone/connection_service.h"
#include "protocol/transfer.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QHash>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStandardPaths>
#include <QTextDocument>
#include <QResizeEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cmath>

namespace tw {

// rebuild shows this when nothing is loading and no listing exists, which is the state after a
// first listing or home request has failed.
const QString FilesTool::unreachableText =
    QStringLiteral("Could not reach this PC.\nMake sure the app is running on the PC.");

namespace {
// Passed as the int kind to changeTask, which picks createFolder or renameItem from it and words
// the toast to match.
enum ChangeKind { createKind, renameKind };

// The last folder shown per desktop, for as long as the program runs: the
// tool is made anew each time it opens.
QHash<QString, QString> &lastFolders()
{
    // A function-local static, so there is one table per process. Keys come from desktopKey(), and
    // goToTask writes to it only after a listing succeeds.
    static QHash<QString, QString> folders;
    return folders;
}
} // namespace

// A cancelled dialog returns no paths, which becomes nullopt. Each picked path is paired with its
// file-name part, e.g. "/tmp/a/b.txt" gives the name "b.txt".
std::optional<QList<PickedFile>> DialogFilePicker::pickFiles(QWidget *parent)
{
    const QStringList paths = QFileDialog::getOpenFileNames(parent);
    if (paths.isEmpty())
        return std::nullopt;
    QList<PickedFile> files;
    for (const QString &p : paths)
        files.append({p, QFileInfo(p).fileName()});
    return files;
}

// m_ownPicker is declared before m_picker, so m_ownPicker.get() is already set when m_picker is
// initialised. A picker passed in is not owned; the default dialog picker is.
FilesTool::FilesTool(ConnectionService &connection, std::function<void()> close,
                     std::optional<FileTransferClient::Options> options, FilePicker *picker, QWidget *parent)
    : ToolPanel(QStringLiteral("📂"), QStringLiteral("PC Files"), std::move(close), parent)
    , m_connection(connection)
    , m_options(std::move(options))
    , m_ownPicker(picker ? nullptr : std::make_unique<DialogFilePicker>())
    , m_picker(picker ? picker : m_ownPicker.get())
    , m_downloadFolder(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation)
                       + QStringLiteral("/TW_Downloads"))
{
    auto *bar = new QHBoxLayout;
    // Builds the 36×36 chip buttons. NoFocus keeps a tap from pulling keyboard focus away from
    // anything else.
    auto small = [this](const QString &text, const QString &tip, const QString &name) {
        auto *b = new QPushButton(text, this);
        b->setToolTip(tip);
        b->setObjectName(name);
        b->setFixedSize(36, 36);
        b->setFocusPolicy(Qt::NoFocus);
        b->setStyleSheet(chipStyle());
        return b;
    };
    m_up = small(QStringLiteral("↑"), QStringLiteral("Up"), QStringLiteral("upButton"));
    m_home = small(QStringLiteral("⌂"), QStringLiteral("Home"), QStringLiteral("homeButton"));
    m_root = small(QStringLiteral("/"), QStringLiteral("This PC"), QStringLiteral("rootButton"));
    m_refresh = small(QStringLiteral("⟳"), QStringLiteral("Refresh"), QStringLiteral("refreshButton"));
    // Acts only when the current listing has a parent. rebuild also disables the button otherwise,
    // so this guard covers clicks that are already queued.
    connect(m_up, &QPushButton::clicked, this, [this] {
        if (m_listing && m_listing->parent)
            _goTo(*m_listing->parent);
    });
    connect(m_home, &QPushButton::clicked, this, [this] { _goHome(); });
    // An empty path is the top level, "This PC". locationText and the inFolder test in rebuild
    // both treat an empty path this way.
    connect(m_root, &QPushButton::clicked, this, [this] { _goTo(QString()); });
    connect(m_refresh, &QPushButton::clicked, this, [this] { _refresh(); });
    m_location = new QLabel(this);
    m_location->setTextFormat(Qt::PlainText);
    m_location->setObjectName(QStringLiteral("location"));
    m_location->setStyleSheet(QStringLiteral("color: #D0D0E0; font-size: 13px;"));
    m_location->setMinimumWidth(40);
    // With an Ignored horizontal policy a long path never widens the bar. The label takes whatever
    // width the layout gives it, and showLocation elides the text to fit that width.
    m_location->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_location->installEventFilter(this); // elided anew whenever its width changes
    for (QWidget *w : {static_cast<QWidget *>(m_up), static_cast<QWidget *>(m_home), static_cast<QWidget *>(m_root),
                       static_cast<QWidget *>(m_refresh)})
        bar->addWidget(w);
    bar->addWidget(m_location, 1);
    body()->addLayout(bar);

    m_progressPanel = new QWidget(this);
    auto *pcol = new QVBoxLayout(m_progressPanel);
    pcol->setContentsMargins(0, 0, 0, 0);
    auto *prow = new QHBoxLayout;
    m_progressText = new QLabel(m_progressPanel);
    m_progressText->setObjectName(QStringLiteral("progressLabel"));
    m_progressText->setTextFormat(Qt::PlainText);
    m_progressText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Like the location label, this label ignores its text's width and is re-elided by eventFilter
    // whenever it is resized.
    m_progressText->installEventFilter(this);
    m_percent = new QLabel(m_progressPanel);
    for (QLabel *l : {m_progressText, m_percent})
        l->setStyleSheet(QStringLiteral("color: white; font-size: 13px;"));
    m_percent->setTextFormat(Qt::PlainText);
    m_percent->setObjectName(QStringLiteral("progressPercent"));
    m_percent->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // room for "100%" from the start: the label does not grow under the text
    m_percent->ensurePolished();
    m_percent->setMinimumWidth(m_percent->fontMetrics().horizontalAdvance(QStringLiteral("100%")) + 2);
    prow->addWidget(m_progressText, 1);
    prow->addWidget(m_percent);
    pcol->addLayout(prow);
    m_bar = new QProgressBar(m_progressPanel);
    // A range of 0..1000 gives the bar tenth-of-a-percent steps: showProgress maps a fraction of
    // 0.4567 to 456.
    m_bar->setRange(0, 1000);
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    m_bar->setStyleSheet(QStringLiteral("QProgressBar { background: #2A2A44; border: none; border-radius: 3px; }"
                                        "QProgressBar::chunk { background: #D98A1F; border-radius: 3px; }"));
    pcol->addWidget(m_bar);
    m_sizes = new QLabel(m_progressPanel);
    m_sizes->setTextFormat(Qt::PlainText);
    m_sizes->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 12px;"));
    pcol->addWidget(m_sizes);
    body()->addWidget(m_progressPanel);

    auto *actions = new QHBoxLayout;
    m_send = new QPushButton(QStringLiteral("Send files"), this);
    m_send->setObjectName(QStringLiteral("sendButton"));
    m_send->setFocusPolicy(Qt::NoFocus);
    // Reuses the chip style with its background colour text swapped, so the Send button stands out
    // from the small chips beside it.
    m_send->setStyleSheet(chipStyle().replace(QStringLiteral("#2A2A44"), QStringLiteral("#4F6BED")));
    m_newFolder = small(QStringLiteral("+"), QStringLiteral("New folder"), QStringLiteral("newFolderButton"));
    connect(m_send, &QPushButton::clicked, this, [this] { _sendFiles(); });
    connect(m_newFolder, &QPushButton::clicked, this, [this] { _newFolder(); });
    actions->addWidget(m_send, 1);
    actions->addWidget(m_newFolder);
    body()->addLayout(actions);
    auto *hint = new QLabel(QStringLiteral("Tap a file to download it to your phone."), this);
    hint->setObjectName(QStringLiteral("downloadHint"));
    hint->setWordWrap(true);
    hint->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 12px;"));
    body()->addWidget(hint);
    m_notice = new QLabel(this);
    m_notice->setObjectName(QStringLiteral("listingNotice"));
    m_notice->setTextFormat(Qt::PlainText);
    m_notice->setWordWrap(true);
    m_notice->setStyleSheet(QStringLiteral("color: #D98A1F; font-size: 12px;"));
    m_notice->hide();
    body()->addWidget(m_notice);
    m_message = new QLabel(this);
    m_message->setObjectName(QStringLiteral("contentMessage"));
    m_message->setTextFormat(Qt::PlainText);
    m_message->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_message->setWordWrap(true);
    m_message->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 13px; padding: 24px;"));
    // The message and the list share the remaining height; rebuild shows the message when there is
    // one and the list otherwise.
    body()->addWidget(m_message, 1);

    // One view over the listing: rows are painted only while on screen.
    m_model = new FileRowModel(this);
    m_delegate = new FileRowDelegate(this);
    m_view = new QListView(this);
    m_view->setObjectName(QStringLiteral("entries"));
    m_view->setAccessibleName(QStringLiteral("Entries"));
    m_view->setModel(m_model);
    m_view->setItemDelegate(m_delegate);
    // With uniform sizes the view works out row geometry from a single row, so a listing of up to
    // maxEntries rows scrolls without measuring each one.
    m_view->setUniformItemSizes(true);
    m_view->setSelectionMode(QAbstractItemView::NoSelection);
    m_view->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_view->setFocusPolicy(Qt::NoFocus);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A thin bar in the panel's colours, not the platform's wide grey one.
    m_view->setStyleSheet(QStringLiteral("QListView { background: transparent; }"
                                         "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
                                         "QScrollBar::handle:vertical { background: #44446A; border-radius: 3px;"
                                         " min-height: 24px; }"
                                         "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                                         "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical"
                                         " { background: none; }"));
    m_view->viewport()->setAutoFillBackground(false);
    // A row index at or past the model's current rowCount is ignored. A folder row navigates into
    // its path; a file row starts a download of a copy of that entry.
    connect(m_delegate, &FileRowDelegate::rowTapped, this, [this](int row) {
        if (row >= m_model->rowCount())
            return;
        if (m_model->isFolder(row))
            _goTo(m_model->dir(row).path);
        else
            _downloadFile(RemoteFile(m_model->file(row)));
    });
    // The rename button on a row. The same bounds check applies, and folders and files both go to
    // _renameItem.
    connect(m_delegate, &FileRowDelegate::renameTapped, this, [this](int row) {
        if (row >= m_model->rowCount())
            return;
        // copies: the dialog's own event loop may bring a new listing
        const bool folder = m_model->isFolder(row);
        const QString path = folder ? m_model->dir(row).path : m_model->file(row).path;
        const QString name = folder ? m_model->dir(row).name : m_model->file(row).name;
        _renameItem(path, name);
    });
    body()->addWidget(m_view, 1);

    m_toast = new QWidget(this);
    m_toast->setObjectName(QStringLiteral("toastBar"));
    // Without WA_StyledBackground a plain QWidget does not paint its style sheet's background and
    // rounded corners.
    m_toast->setAttribute(Qt::WA_StyledBackground);
    m_toast->setStyleSheet(QStringLiteral("#toastBar { background: #33334F; border-radius: 10px; }"));
    auto *toastRow = new QHBoxLayout(m_toast);
    toastRow->setContentsMargins(12, 10, 10, 10);
    toastRow->setSpacing(8);
    m_toastText = new QLabel(m_toast);
    m_toastText->setObjectName(QStringLiteral("toast"));
    m_toastText->setWordWrap(true);
    m_toastText->setTextFormat(Qt::PlainText);
    m_toastText->setStyleSheet(QStringLiteral("color: white; font-size: 13px;"));
    m_toastAction = new QPushButton(m_toast);
    m_toastAction->setObjectName(QStringLiteral("toastAction"));
    m_toastAction->setFocusPolicy(Qt::NoFocus);
    m_toastAction->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: #8FA8FF; border: none;"
                                                " font-weight: 700; font-size: 13px; padding: 6px 8px; }"));
    // The bar is hidden before the action runs, so an action that raises a toast of its own keeps
    // it on screen. With no action set, the button only dismisses.
    connect(m_toastAction, &QPushButton::clicked, this, [this] {
        m_toast->hide();
        if (m_toastDo)
            m_toastDo();
    });
    toastRow->addWidget(m_toastText, 1);
    toastRow->addWidget(m_toastAction, 0, Qt::AlignVCenter);
    m_toast->hide();
    // One timer for whichever toast is up: an older toast's time never
    // hides a newer one.
    Clock *clock = m_options && m_options->clock ? m_options->clock : Clock::system();
    m_toastTimer = clock->createTimer(this);
    m_toastTimer->setSingleShot(true);
    // Each _toast restarts this timer, so its timeout always belongs to the toast currently shown.
    connect(m_toastTimer, &Timer::timeout, m_toast, &QWidget::hide);
    // The default opener for the "Open" action on a finished download; setOpenUrl replaces it.
    m_openUrl = [](const QUrl &url) { return QDesktopServices::openUrl(url); };

    // A plain QTimer, not one from the Clock, that paces repaints of the progress panel.
    m_progressTimer = new QTimer(this);
    m_progressTimer->setSingleShot(true);
    m_progressTimer->setInterval(progressFrameMs);
    connect(m_progressTimer, &QTimer::timeout, this, &FilesTool::showProgress);

    // Clears what downloads cut short earlier left in the default folder before any new download
    // starts.
    FileTransferClient::removePartialDownloads(m_downloadFolder);
    // Puts every control into a state matching the empty fields before the first request. _goHome
    // or startListing then sets m_loading and rebuilds again.
    rebuild();
    // desktopKey() calls client(), so the transfer client is created here at the latest.
    const QString last = lastFolders().value(desktopKey());
    if (last.isEmpty())
        _goHome();
    else
        startListing(last, true); // home instead when it has gone meanwhile
}

// Every coroutine holds its own copy of this shared flag. Clearing it tells each one still
// awaiting the client that the widget is gone, and the flag outlives the object.
FilesTool::~FilesTool() { *m_alive = false; }

// Later downloads go to the new folder; any earlier partial files there are removed at once.
void FilesTool::setDownloadFolder(const QString &folder)
{
    m_downloadFolder = folder;
    FileTransferClient::removePartialDownloads(m_downloadFolder);
}

// 412 wide and 70% of the parent's height. Without a parent the height is 915 × 0.7 = 640.5,
// truncated to 640.
QSize FilesTool::sizeHint() const
{
    const int room = parentWidget() ? parentWidget()->height() : 915;
    return {412, int(room * 0.7)};
}

// Host and file port joined by a colon, e.g. host "pc" and port 5000 give "pc:5000". A different
// port on the same host therefore keeps its own last folder.
QString FilesTool::desktopKey()
{
    return client().host() + QLatin1Char(':') + QString::number(client().filePort());
}

// Created on first use from the options and the connection, then kept until the tool is destroyed.
FileTransferClient &FilesTool::client()
{
    if (!m_client)
        m_client = std::make_unique<FileTransferClient>(desktopClientOptions(m_options, m_connection));
    return *m_client;
}

// "Loading…" before any listing has arrived, "This PC" at the top level, otherwise the path passed
// through safeName.
QString FilesTool::locationText() const
{
    if (!m_listing)
        return QStringLiteral("Loading…");
    return m_listing->path.isEmpty() ? QStringLiteral("This PC") : safeName(m_listing->path);
}

// Empty when every entry was counted and the total fits in what was kept. For example, 10000 kept
// out of 123456 counted gives "Showing the first 10000 of 123456 entries."; an uncounted total
// gives "Showing the first 10000 entries."
QString FilesTool::truncatedNotice(const RemoteListing &listing)
{
    const qsizetype kept = listing.dirs.size() + listing.files.size();
    if (listing.allCounted && listing.totalEntries <= kept)
        return {};
    if (!listing.allCounted)
        return QStringLiteral("Showing the first %1 entries.").arg(kept);
    return QStringLiteral("Showing the first %1 of %2 entries.").arg(kept).arg(listing.totalEntries);
}

// Although the method is const, it scrolls the view to the row. It returns an empty rect when no
// entry has that name or when the list is hidden behind a message.
QRect FilesTool::rowRect(const QString &name) const
{
    const int row = m_model->rowOf(name);
    if (row < 0 || !m_view->isVisible())
        return {};
    const QModelIndex index = m_model->index(row);
    m_view->scrollTo(index);
    return m_view->visualRect(index);
}

// The rename button's area inside that row, worked out by the delegate from the row rect.
QRect FilesTool::renameRect(const QString &name) const
{
    const QRect row = rowRect(name);
    return row.isEmpty() ? QRect() : FileRowDelegate::renameRect(row);
}

// Binary units with one decimal: 1023 gives "1023 B", 1536 gives "1.5 KB", and 5 × 1048576 gives
// "5.0 MB".
QString FilesTool::_formatSize(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return QString::number(bytes / 1024.0, 'f', 1) + QStringLiteral(" KB");
    if (bytes < 1073741824)
        return QString::number(bytes / 1048576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(bytes / 1073741824.0, 'f', 1) + QStringLiteral(" GB");
}

// The text is always added to toasts, even while the panel is hidden, but nothing is shown then. A
// toast with an action stays actionToastMs (6000), otherwise toastMs (3000).
void FilesTool::_toast(const QString &text, const QString &actionText, std::function<void()> action)
{
    toasts.append(text);
    if (!isVisible())
        return;
    m_toastText->setText(text);
    m_toastAction->setText(actionText);
    m_toastAction->setVisible(!actionText.isEmpty());
    m_toastDo = std::move(action);
    m_toast->show();
    m_toast->raise();
    // Comes after show(): placeToast does nothing while the bar is hidden.
    placeToast();
    m_toastTimer->start(actionText.isEmpty() ? toastMs : actionToastMs);
}

void FilesTool::placeToast()
{
    if (!m_toast->isVisible())
        return;
    // Sized through its layout, styled, each time it shows and whenever the
    // panel changes size, so its whole text fits whatever the screen.
    m_toast->ensurePolished();
    m_toastText->ensurePolished();
    // The width leaves 16 px on each side with a minimum of 120; e.g. a 412-wide panel gives 380.
    // The height is what the layout needs to wrap the text at that width, and the bar sits 16 px
    // above the bottom, never above the top.
    const int w = std::max(120, width() - 32);
    const int h = std::max(m_toast->layout()->heightForWidth(w), m_toast->layout()->minimumSize().height());
    m_toast->setGeometry(16, std::max(0, height() - h - 16), w, h);
}

// Keeps a visible toast spanning the new width and pinned to the new bottom.
void FilesTool::resizeEvent(QResizeEvent *event)
{
    ToolPanel::resizeEvent(event);
    placeToast();
}

// Both labels ignore their text's width, so their elided text must be recomputed from the full
// text whenever the layout resizes them.
bool FilesTool::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_location && event->type() == QEvent::Resize)
        showLocation();
    if (watched == m_progressText && event->type() == QEvent::Resize)
        showProgress();
    return ToolPanel::eventFilter(watched, event);
}

// Elides from m_locationFull rather than from the label's own text, so widening the label brings
// back characters cut earlier.
void FilesTool::showLocation()
{
    // Cut in the middle: both the start and the folder's own name stay.
    m_location->setText(
        m_location->fontMetrics().elidedText(m_locationFull, Qt::ElideMiddle, std::max(0, m_location->width())));
}

// With m_progress empty, the next showProgress hides the panel.
void FilesTool::resetTransfer()
{
    m_busy = false;
    m_progress.reset();
    m_progressLabel.clear();
    m_done = m_total = 0;
}

// The label is shown on the next showProgress or rebuild, and labelsSeen keeps every one in order.
void FilesTool::setLabel(const QString &label)
{
    m_progressLabel = label;
    labelsSeen.append(label);
}

// Turns the state fields into the widgets' state. "Idle" means no transfer and no listing in
// flight. Send and New folder also need a real folder, so both are off at "This PC". The message
// takes precedence as loading "…", then unreachable, then an empty folder, and the truncation
// notice shows only once a listing has loaded.
void FilesTool::rebuild()
{
    const bool idle = !m_busy && !m_loading;
    m_up->setEnabled(idle && m_listing && m_listing->parent);
    m_home->setEnabled(idle);
    m_root->setEnabled(idle);
    m_refresh->setEnabled(idle);
    const QString loc = locationText();
    m_locationFull = loc;
    showLocation();
    // A tool tip takes anything that looks like markup as markup.
    m_location->setToolTip(Qt::convertFromPlainText(loc, Qt::WhiteSpaceNoWrap));
    const bool inFolder = idle && m_listing && !m_listing->path.isEmpty();
    m_send->setEnabled(inFolder);
    m_newFolder->setEnabled(inFolder);

    showProgress();

    m_model->setEnabled(!m_busy);
    QString message;
    if (m_loading)
        message = QStringLiteral("…");
    else if (!m_listing)
        message = unreachableText;
    else if (m_listing->dirs.isEmpty() && m_listing->files.isEmpty())
        message = QStringLiteral("📂\nThis folder is empty.");
    m_message->setText(message);
    m_message->setVisible(!message.isEmpty());
    m_view->setVisible(message.isEmpty());
    const QString notice = m_listing && !m_loading ? truncatedNotice(*m_listing) : QString();
    m_notice->setText(notice);
    m_notice->setVisible(!notice.isEmpty());
}

// Stops any pending frame, because this call already shows the newest values. The bar uses the
// fraction clamped to 0..1; e.g. 0.456 gives a bar value of 456 and "46%".
void FilesTool::showProgress()
{
    m_progressTimer->stop();
    m_progressPanel->setVisible(m_busy && m_progress.has_value());
    if (m_progress) {
        const double p = std::clamp(*m_progress, 0.0, 1.0);
        m_progressText->setText(m_progressText->fontMetrics().elidedText(m_progressLabel, Qt::ElideMiddle,
                                                                          std::max(0, m_progressText->width())));
        m_percent->setText(QString::number(std::lround(*m_progress * 100)) + QStringLiteral("%"));
        m_bar->setValue(int(p * 1000));
        m_sizes->setText(_formatSize(m_done) + QStringLiteral(" of ") + _formatSize(m_total));
    }
}

// While the timer runs, the latest values are shown when it fires, so the panel repaints at most
// once per progressFrameMs however many chunks arrive.
void FilesTool::progressChanged()
{
    // Only the panel changes, and not for every chunk: rebuilding the rows
    // (and painting their emoji) per chunk cost more than the transfer.
    if (!m_progressTimer->isActive())
        m_progressTimer->start();
}

// Lists the current folder again, or the top level when nothing has loaded yet.
void FilesTool::_refresh() { _goTo(m_listing ? m_listing->path : QString()); }

// Ignored during a transfer, but not while a listing is loading: the new request bumps the
// generation, and the older one is dropped when it returns.
void FilesTool::_goTo(const QString &path)
{
    if (m_busy)
        return;
    startListing(path, false);
}

// After the first success the home path is cached and listed directly. Otherwise the client is
// asked, and the generation is bumped first so a listing already in flight cannot land over home.
void FilesTool::_goHome()
{
    if (m_busy)
        return;
    if (m_homePath) {
        startListing(*m_homePath, false);
        return;
    }
    m_loading = true;
    ++m_listingGeneration;
    rebuild();
    goHomeTask();
}

// alive and the generation are copied before the await. Afterwards the task stops if the tool is
// gone or a newer listing or home request has started.
QCoro::Task<> FilesTool::goHomeTask()
{
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 generation = m_listingGeneration;
    Outcome<QString> result = co_await attempt(client().homeFolder());
    if (!*alive || generation != m_listingGeneration)
        co_return;
    if (result.ok()) {
        // Cached for the tool's lifetime, so Home asks the desktop only once.
        m_homePath = *result.value;
        startListing(*m_homePath, false);
        co_return;
    }
    m_loading = false;
    _toast(QStringLiteral("Could not reach PC: ") + safeName(result.failure));
    rebuild();
}

// The generation is bumped before rebuild, so any older listing still in flight is already stale
// when it returns.
void FilesTool::startListing(const QString &path, bool homeOnFailure)
{
    m_loading = true;
    ++m_listingGeneration;
    rebuild();
    // The entries arrive chunk by chunk, with the event loop turning in
    // between; they are shown once the whole listing has arrived, so a
    // failure still leaves the previous folder on screen.
    auto staged = std::make_shared<RemoteListing>();
    // The callback captures only the staged buffer, not this, so batches that arrive after the
    // tool is destroyed write to memory that is still owned.
    FileTransferClient::ListingBatch onBatch = [staged](QList<RemoteDir> dirs, QList<RemoteFile> files) {
        staged->dirs.append(std::move(dirs));
        staged->files.append(std::move(files));
    };
    goToTask(path, staged, std::move(onBatch), homeOnFailure);
}

// Keeps the result's own fields such as path and parent, but takes the entries from the staged
// batches.
QCoro::Task<> FilesTool::goToTask(QString path, std::shared_ptr<RemoteListing> staged,
                                  FileTransferClient::ListingBatch onBatch, bool homeOnFailure)
{
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 generation = m_listingGeneration;
    Outcome<RemoteListing> result = co_await attempt(client().listFiles(path, std::move(onBatch), maxEntries));
    if (!*alive || generation != m_listingGeneration)
        co_return;
    // Cleared only for the newest request, because stale results returned above without touching
    // it.
    m_loading = false;
    if (result.ok()) {
        RemoteListing listing = std::move(*result.value);
        listing.dirs = std::move(staged->dirs);
        listing.files = std::move(staged->files);
        m_listing = std::move(listing);
        m_model->setListing(*m_listing);
        // A newly opened folder starts at its first row rather than the previous folder's scroll
        // position.
        m_view->scrollToTop();
        // Remembered only after a successful listing, so the constructor reopens a folder that
        // existed when it was last shown.
        lastFolders().insert(desktopKey(), m_listing->path);
    } else if (homeOnFailure) {
        // _goHome sets m_loading again and rebuilds, so the rebuild below is skipped.
        _goHome(); // the remembered folder is gone
        co_return;
    } else {
        _toast(QStringLiteral("Could not reach PC: ") + safeName(result.failure));
    }
    rebuild();
}

// Ignored during another transfer. Setting m_progress to 0 makes showProgress reveal the panel at
// 0% before the first chunk arrives.
void FilesTool::_downloadFile(const RemoteFile &file)
{
    if (m_busy)
        return;
    QDir().mkpath(m_downloadFolder); // a failure shows as the download's own error
    m_busy = true;
    setLabel(QStringLiteral("Downloading ") + safeName(file.name) + QStringLiteral("…"));
    m_progress = 0;
    m_done = m_total = 0;
    rebuild();
    // built here, not inside the coroutine: GCC 12 miscounts shared_ptr
    // copies captured by lambdas made in a coroutine frame
    FileTransferClient::Progress progress = [this, alive = m_alive](qint64 received, qint64 total) {
        if (!*alive)
            return;
        // An empty file counts as complete. Otherwise, e.g. 524288 received out of 2097152 gives
        // 0.25.
        m_progress = total == 0 ? 1.0 : double(received) / double(total);
        m_done = received;
        m_total = total;
        progressChanged();
    };
    downloadTask(file, m_downloadFolder, std::move(progress));
}

// There is no generation check, because m_busy keeps one transfer at a time and navigation is
// blocked until it ends. The toast's Open action opens the saved local copy.
QCoro::Task<> FilesTool::downloadTask(RemoteFile file, QString folder, FileTransferClient::Progress progress)
{
    const std::shared_ptr<bool> alive = m_alive;
    const Outcome<void> result = co_await attempt(client().downloadFile(file.path, folder, progress));
    if (!*alive)
        co_return;
    resetTransfer();
    rebuild();
    if (!result.ok()) {
        _toast(QStringLiteral("Download failed: ") + safeName(result.failure));
        co_return;
    }
    const QString saved = folder + QLatin1Char('/') + TWTransfer::baseName(file.path);
    _toast(QStringLiteral("Saved \"") + safeName(file.name) + QStringLiteral("\" to this phone, in ")
               + safeName(QDir::toNativeSeparators(folder)),
           QStringLiteral("Open"), [this, saved] { m_openUrl(QUrl::fromLocalFile(saved)); });
}

// Returns false silently when busy, and with a toast when no real folder is open, including at the
// "This PC" top level.
bool FilesTool::readyInFolder()
{
    if (m_busy)
        return false;
    if (!m_listing || m_listing->path.isEmpty()) {
        _toast(QStringLiteral("Open a PC folder first."));
        return false;
    }
    return true;
}

// Every picked file is checked before anything is sent, so a single unreadable one cancels the
// whole batch. The sizes are kept so progress runs over the whole batch.
void FilesTool::_sendFiles()
{
    if (!readyInFolder())
        return;
    const std::optional<QList<PickedFile>> picked = m_picker->pickFiles(this);
    if (!picked || picked->isEmpty())
        return;
    QList<qint64> lengths;
    qint64 sum = 0;
    for (const PickedFile &f : *picked) {
        QFileInfo info(f.path);
        if (!info.exists() || !info.isFile() || !info.isReadable()) {
            _toast(QStringLiteral("Could not read those files."));
            return;
        }
        lengths.append(info.size());
        sum += info.size();
    }
    m_busy = true;
    setLabel(QStringLiteral("Sending files…"));
    m_progress = 0;
    m_done = 0;
    m_total = sum;
    rebuild();
    // Takes the current folder's path and a copy of the client, so later navigation cannot change
    // where the rest of the batch goes.
    auto batch = std::make_shared<SendBatch>(SendBatch{*picked, lengths, sum, m_listing->path, client(), m_alive});
    // Captures a raw pointer because the batch owns this callback; holding the shared_ptr here
    // would keep the batch alive through itself. Example: files of 100 and 300 bytes with 150 of
    // the second sent give m_done 250 and progress 0.625.
    batch->progress = [this, b = batch.get()](qint64 sent, qint64) {
        if (!*b->alive)
            return;
        m_done = b->finished + sent;
        m_progress = b->sum == 0 ? 1.0 : double(m_done) / double(b->sum);
        progressChanged();
    };
    sendTask(batch);
}

// Each call uploads the file at batch->next. On success it adds that file's length to finished and
// schedules the next file; the first failure ends the batch and leaves the remaining files unsent.
QCoro::Task<> FilesTool::sendTask(std::shared_ptr<SendBatch> batch)
{
    // one file per coroutine, the next started from here: the batch goes on
    // after the tool has closed, with its own client
    const std::shared_ptr<bool> alive = batch->alive; // this may be gone: read nothing of it first
    const int i = batch->next;
    const int n = int(batch->files.size());
    const PickedFile file = batch->files[i];
    if (*alive) {
        // E.g. "Sending (2/3) photo.jpg…" for the second of three files; skipped once the tool is
        // gone.
        setLabel(QStringLiteral("Sending (%1/%2) ").arg(i + 1).arg(n) + safeName(file.name) + QStringLiteral("…"));
        rebuild();
    }
    const Outcome<void> result =
        co_await attempt(batch->client.uploadFile(file.path, batch->folder, file.name, batch->progress));
    if (result.ok()) {
        batch->finished += batch->lengths[i];
        if (++batch->next < n) {
            // started from the event loop, not from inside this coroutine
            QTimer::singleShot(0, qApp, [this, batch] { sendTask(batch); });
            co_return;
        }
    }
    if (!*alive)
        co_return;
    resetTransfer();
    rebuild();
    if (!result.ok())
        _toast(QStringLiteral("Send failed: ") + safeName(result.failure));
    else
        _toast(QStringLiteral("Sent %1 file%2 to ").arg(n).arg(n == 1 ? QString() : QStringLiteral("s"))
               + safeName(batch->folder));
    // Shows the new files, including the ones that were sent before a failure.
    _refresh();
}

// The trimmed name is checked and created, while the toast quotes the answer as typed. An empty or
// cancelled answer does nothing.
void FilesTool::_newFolder()
{
    if (!readyInFolder())
        return;
    const std::optional<QString> answer =
        _askText(QStringLiteral("New folder"), QStringLiteral("Folder name"), QString(), QStringLiteral("New folder"));
    if (!answer || answer->trimmed().isEmpty())
        return;
    // Cut down to its last part by the PC, it would make another folder.
    if (const QString problem = transfer::nameProblem(answer->trimmed()); !problem.isEmpty()) {
        _toast(QStringLiteral("Create failed: ") + problem);
        return;
    }
    m_busy = true;
    rebuild();
    changeTask(createKind, m_listing->path, answer->trimmed(), *answer);
}

// An answer that is empty or equal to the current name after trimming does nothing; nameProblem's
// message is shown for an unusable name.
void FilesTool::_renameItem(const QString &path, const QString &currentName)
{
    if (m_busy)
        return;
    const std::optional<QString> answer = _askText(QStringLiteral("Rename"), QStringLiteral("New name"), currentName);
    if (!answer || answer->trimmed().isEmpty() || answer->trimmed() == currentName)
        return;
    if (const QString problem = transfer::nameProblem(answer->trimmed()); !problem.isEmpty()) {
        _toast(QStringLiteral("Rename failed: ") + problem);
        return;
    }
    m_busy = true;
    rebuild();
    changeTask(renameKind, path, answer->trimmed(), answer->trimmed());
}

// For a create, a is the parent folder and b the new name; for a rename, a is the item's path and
// b its new name. shown is only used in the success toast.
QCoro::Task<> FilesTool::changeTask(int kind, QString a, QString b, QString shown)
{
    const std::shared_ptr<bool> alive = m_alive;
    // an if, not ?: : GCC 12 mishandles a task chosen by ?: inside co_await
    Outcome<void> result;
    if (kind == createKind)
        result = co_await attempt(client().createFolder(a, b));
    else
        result = co_await attempt(client().renameItem(a, b));
    if (!*alive)
        co_return;
    // No progress state was set for these operations, so only the busy flag is cleared.
    m_busy = false;
    rebuild();
    if (kind == createKind)
        _toast(result.ok() ? QStringLiteral("Created \"") + safeName(shown) + QStringLiteral("\" on the PC")
                           : QStringLiteral("Create failed: ") + safeName(result.failure));
    else
        _toast(result.ok() ? QStringLiteral("Renamed to \"") + safeName(shown) + QStringLiteral("\"")
                           : QStringLiteral("Rename failed: ") + safeName(result.failure));
    // Only a success changes the folder, so only then is it listed again.
    if (result.ok())
        _refresh();
}

// When set, m_ask answers in place of the dialog. exec() runs a nested event loop, so coroutine
// results can arrive while the dialog is open. The field's text is read before the dialog and its
// children are destroyed on return.
std::optional<QString> FilesTool::_askText(const QString &title, const QString &label, const QString &initial,
                                           const QString &hint)
{
    if (m_ask)
        return m_ask(title, label, initial, hint);
    QDialog dialog(this);
    dialog.setWindowTitle(title);
    auto *col = new QVBoxLayout(&dialog);
    auto *labelText = new QLabel(label, &dialog);
    labelText->setTextFormat(Qt::PlainText);
    col->addWidget(labelText);
    auto *field = new QLineEdit(initial, &dialog);
    field->setPlaceholderText(hint);
    col->addWidget(field);
    auto *buttons = new QDialogButtonBox(&dialog);
    auto *cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    auto *ok = buttons->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
    // submitting from the keyboard does nothing: only the buttons answer
    cancel->setAutoDefault(false);
    ok->setAutoDefault(false);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    col->addWidget(buttons);
    field->setFocus();
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return field->text();
}

} // namespace tw
