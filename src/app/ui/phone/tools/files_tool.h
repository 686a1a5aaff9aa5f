#pragma once

#include "ui/phone/tools/tool_panel.h"
#include "phone/files/file_transfer_client.h"

#include <optional>

class QLabel;
class QListView;
class QProgressBar;
class QPushButton;
class QTimer;
class QUrl;
class QVBoxLayout;

namespace tw {

class Timer;
class FileRowDelegate;
class FileRowModel;

// A file the user picked on the phone.
struct PickedFile {
    QString path;
    QString name;
};

// The platform's file picker; nothing when cancelled.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    virtual std::optional<QList<PickedFile>> pickFiles(QWidget *parent) = 0;
};

class DialogFilePicker : public FilePicker {
public:
    std::optional<QList<PickedFile>> pickFiles(QWidget *parent) override;
};

// Browses the desktop's folders; downloads, sends, creates and renames.
class FilesTool : public ToolPanel {
    Q_OBJECT
public:
    using AskText = std::function<std::optional<QString>(const QString &title, const QString &label,
                                                         const QString &initial, const QString &hint)>;
    static const QString unreachableText;
    static constexpr int toastMs = 3000;
    // A toast with an action stays longer, so there is time to tap it.
    static constexpr int actionToastMs = 6000;
    // Progress calls come once per chunk; the panel shows them at most this often.
    static constexpr int progressFrameMs = 50;
    // The entries of one folder the tool keeps; a bigger folder shows these
    // with a notice.
    static constexpr qsizetype maxEntries = FileTransferClient::defaultMaxEntries;
    // "Showing the first 10000 of 123456 entries." (the total when known)
    static QString truncatedNotice(const RemoteListing &listing);

    // options: where the client connects (the connection's server address
    // when empty); picker: the platform's when null.
    FilesTool(ConnectionService &connection, std::function<void()> close,
              std::optional<FileTransferClient::Options> options = {}, FilePicker *picker = nullptr,
              QWidget *parent = nullptr);
    ~FilesTool() override;

    void setAskText(AskText ask) { m_ask = std::move(ask); }
    // What opens a saved file; the platform's URL opener unless set.
    void setOpenUrl(std::function<bool(const QUrl &)> open) { m_openUrl = std::move(open); }
    QString downloadFolder() const { return m_downloadFolder; }
    // Also removes what downloads cut short by a killed program left there.
    void setDownloadFolder(const QString &folder);

    void _goTo(const QString &path);
    // The desktop user's home folder (asked for once, "/" from an older desktop).
    void _goHome();
    void _refresh();
    void _downloadFile(const RemoteFile &file);
    void _sendFiles();
    void _newFolder();
    void _renameItem(const QString &path, const QString &currentName);
    std::optional<QString> _askText(const QString &title, const QString &label, const QString &initial,
                                    const QString &hint = {});
    // actionText and action: a button on the toast, e.g. "Open".
    void _toast(const QString &text, const QString &actionText = {}, std::function<void()> action = {});
    static QString _formatSize(qint64 bytes);

    bool isLoading() const { return m_loading; }
    bool isBusy() const { return m_busy; }
    const std::optional<RemoteListing> &listing() const { return m_listing; }
    QString locationText() const;
    QString progressLabel() const { return m_progressLabel; }
    QListView *listView() const { return m_view; }
    FileRowModel *rows() const { return m_model; }
    // Where the row of the entry with this name is, in the view's viewport,
    // after scrolling it into view; empty when there is none.
    QRect rowRect(const QString &name) const;
    QRect renameRect(const QString &name) const;
    QStringList toasts;      // every toast shown, in order
    QStringList labelsSeen;  // every progress label shown, in order
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QCoro::Task<> goToTask(QString path, std::shared_ptr<RemoteListing> staged,
                           FileTransferClient::ListingBatch onBatch, bool homeOnFailure);
    QCoro::Task<> goHomeTask();
    void startListing(const QString &path, bool homeOnFailure);
    void placeToast();
    void showLocation();
    // Where this tool's desktop is, for the folder remembered per desktop.
    QString desktopKey();
    QCoro::Task<> downloadTask(RemoteFile file, QString folder, FileTransferClient::Progress progress);
    struct SendBatch {
        QList<PickedFile> files;
        QList<qint64> lengths;
        qint64 sum = 0;
        QString folder;
        FileTransferClient client;
        std::shared_ptr<bool> alive;
        int next = 0;
        qint64 finished = 0;
        FileTransferClient::Progress progress;
    };
    QCoro::Task<> sendTask(std::shared_ptr<SendBatch> batch);
    QCoro::Task<> changeTask(int kind, QString a, QString b, QString shown);
    FileTransferClient &client();
    void resetTransfer();
    // Sending and new folders: true when no transfer is under way and a PC
    // folder is open (a toast says so when none is).
    bool readyInFolder();
    void setLabel(const QString &label);
    void rebuild();
    void showProgress();
    void progressChanged();

    ConnectionService &m_connection;
    std::optional<FileTransferClient::Options> m_options;
    std::unique_ptr<FileTransferClient> m_client;
    std::unique_ptr<FilePicker> m_ownPicker;
    FilePicker *m_picker;
    AskText m_ask;
    std::function<bool(const QUrl &)> m_openUrl;
    std::optional<QString> m_homePath;
    // Only the newest listing request is shown: an older one that ends
    // later (home asked for at the start, then a folder) is dropped.
    quint64 m_listingGeneration = 0;
    QString m_downloadFolder;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    std::optional<RemoteListing> m_listing;
    bool m_loading = false;
    bool m_busy = false;
    std::optional<double> m_progress;
    QString m_progressLabel;
    qint64 m_done = 0;
    qint64 m_total = 0;

    QPushButton *m_up = nullptr;
    QPushButton *m_home = nullptr;
    QPushButton *m_refresh = nullptr;
    QLabel *m_location = nullptr;
    QWidget *m_progressPanel = nullptr;
    QLabel *m_progressText = nullptr;
    QLabel *m_percent = nullptr;
    QProgressBar *m_bar = nullptr;
    QLabel *m_sizes = nullptr;
    QPushButton *m_send = nullptr;
    QPushButton *m_newFolder = nullptr;
    QLabel *m_message = nullptr;
    QLabel *m_notice = nullptr;
    QListView *m_view = nullptr;
    FileRowModel *m_model = nullptr;
    FileRowDelegate *m_delegate = nullptr;
    QWidget *m_toast = nullptr;
    QLabel *m_toastText = nullptr;
    QPushButton *m_toastAction = nullptr;
    std::function<void()> m_toastDo;
    Timer *m_toastTimer = nullptr;
    QPushButton *m_root = nullptr;
    QString m_locationFull;
    QTimer *m_progressTimer = nullptr;
};

} // namespace tw
