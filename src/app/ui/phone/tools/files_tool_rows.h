#pragma once

#include "protocol/transfer_reply.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>

namespace tw {

// The rows of the files tool: the listing's folders, then its files. The
// view asks only for the rows on screen, so a big folder costs no widgets.
class FileRowModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        PathRole = Qt::UserRole + 1,
        IsFolderRole,
        ExtraRole,    // what follows the name: the chevron, or the size and the download mark
        LastFolderRole, // the folder row before the first file row
    };

    explicit FileRowModel(QObject *parent = nullptr);

    void setListing(const RemoteListing &listing);
    void clear();
    // While busy every row is disabled.
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    bool isFolder(int row) const { return row < m_dirs.size(); }
    const RemoteDir &dir(int row) const { return m_dirs[row]; }
    const RemoteFile &file(int row) const { return m_files[row - m_dirs.size()]; }
    // The row whose entry has this name (the first), or -1.
    int rowOf(const QString &name) const;

private:
    QList<RemoteDir> m_dirs;
    QList<RemoteFile> m_files;
    bool m_enabled = true;
};

// Paints a row the way the tool's rows look: icon, name, what follows it and
// a rename chip at the right, a divider below. A press on the chip is a
// rename, anywhere else a tap on the row.
class FileRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int rowHeight = 44;
    static constexpr int chipSize = 32;

    using QStyledItemDelegate::QStyledItemDelegate;

    static QRect renameRect(const QRect &row);

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

signals:
    void rowTapped(int row);
    void renameTapped(int row);

private:
    QPersistentModelIndex m_pressed;
    bool m_pressedChip = false;
};

} // namespace tw
