/*
 * Turns a remote listing into list rows and paints and taps them. FileRowModel keeps the listing's
 * folders and files in two lists and shows them as one flat list, folders first; a row past the
 * folder count indexes into the files. FileRowDelegate reads the model's roles and flags to paint
 * each row. It turns a left-button press and release into rowTapped or renameTapped, hit-testing
 * with the same renameRect it paints the chip in. The model holds the enabled state, as item
 * flags. The delegate keeps the pressed row and part between press and release.
 */
#include "ui/phone/tools/files_tool_rows.h"

#include "ui/phone/tools/files_tool.h"
#include "ui/widgets/safe_name.h"

#include <QMouseEvent>
#include <QPainter>

namespace tw {

FileRowModel::FileRowModel(QObject *parent) : QAbstractListModel(parent) {}

void FileRowModel::setListing(const RemoteListing &listing)
{
    // The whole listing is replaced, so a reset rather than row inserts: views drop every index
    // they hold and ask again.
    beginResetModel();
    m_dirs = listing.dirs;
    m_files = listing.files;
    endResetModel();
}

void FileRowModel::clear() { setListing({}); }

void FileRowModel::setEnabled(bool enabled)
{
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    // Flags and pen colour of every row depend on m_enabled, so all rows are marked changed; an
    // empty model is skipped, since index(-1) would be no row.
    if (rowCount() > 0)
        emit dataChanged(index(0), index(rowCount() - 1));
}

int FileRowModel::rowCount(const QModelIndex &parent) const
{
    // A flat list: no index has children, so a valid parent gets zero rows.
    return parent.isValid() ? 0 : int(m_dirs.size() + m_files.size());
}

int FileRowModel::rowOf(const QString &name) const
{
    // A linear scan in row order, so when a folder and a file share a name the folder's row is
    // returned.
    for (int row = 0; row < rowCount(); ++row)
        if ((isFolder(row) ? dir(row).name : file(row).name) == name)
            return row;
    return -1;
}

QVariant FileRowModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const int row = index.row();
    const bool folder = isFolder(row);
    switch (role) {
    case Qt::DisplayRole:
        return folder ? dir(row).name : file(row).name;
    case Qt::AccessibleTextRole: {
        // Screen readers get the name through safeName, and file rows also get the formatted size
        // after a comma.
        const QString name = safeName(folder ? dir(row).name : file(row).name);
        return folder ? name : name + QStringLiteral(", ") + FilesTool::_formatSize(file(row).size);
    }
    case Qt::ToolTipRole:
        return {};
    case PathRole:
        return folder ? dir(row).path : file(row).path;
    case IsFolderRole:
        return folder;
    case ExtraRole:
        return folder ? QStringLiteral("›") : FilesTool::_formatSize(file(row).size) + QStringLiteral("  ⤓");
    case LastFolderRole:
        // True only for the last folder and only when files follow it: with 3 folders and 2 files
        // row 2 is true, with 3 folders and no files no row is.
        return folder && row == m_dirs.size() - 1 && !m_files.isEmpty();
    default:
        return {};
    }
}

Qt::ItemFlags FileRowModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // ItemIsSelectable is never set, so rows are never selected; a disabled row only loses
    // ItemIsEnabled.
    return m_enabled ? Qt::ItemIsEnabled | Qt::ItemNeverHasChildren : Qt::ItemNeverHasChildren;
}

QRect FileRowDelegate::renameRect(const QRect &row)
{
    // The chip's right edge is the row's right edge, and it is centred in the row height minus the
    // divider pixel: (44 - 1 - 32) / 2 gives a top offset of 5.
    return QRect(row.right() - chipSize + 1, row.top() + (rowHeight - 1 - chipSize) / 2, chipSize, chipSize);
}

QSize FileRowDelegate::sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const
{
    // Every row is rowHeight tall; the width is only a hint, since the view gives each row its
    // full width.
    return QSize(200, rowHeight);
}

void FileRowDelegate::paint(QPainter *p, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    const bool enabled = index.flags() & Qt::ItemIsEnabled;
    const bool folder = index.data(FileRowModel::IsFolderRole).toBool();
    const QRect row = option.rect;
    const QRect chip = renameRect(row);
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const bool pressed = m_pressed == index;
    // The pressed highlight covers the row up to 6 pixels before the chip, and only when the press
    // began off the chip.
    if (pressed && !m_pressedChip)
        p->fillRect(QRect(row.left(), row.top(), chip.left() - 6 - row.left(), rowHeight - 1), QColor(0x2A2A44));

    QFont font = option.font;
    font.setPixelSize(14);
    p->setFont(font);
    p->setPen(enabled ? Qt::white : QColor(0x8A8AA8));
    const QFontMetrics metrics(font);
    const QString icon = (folder ? QStringLiteral("📁") : QStringLiteral("📄")) + QStringLiteral("  ");
    const QString extra = QStringLiteral("   ") + index.data(FileRowModel::ExtraRole).toString();
    // The text starts 6 pixels in and ends 6 pixels before the gap left of the chip.
    const QRect text(row.left() + 6, row.top(), chip.left() - 6 - 6 - row.left(), rowHeight - 1);
    // What is left for the name after the icon and the trailing part; it is clamped at zero below
    // so elidedText gets no negative width.
    const int room = text.width() - metrics.horizontalAdvance(icon) - metrics.horizontalAdvance(extra);
    // Cut in the middle, so the end of the name (its type) stays in sight.
    const QString name = metrics.elidedText(safeName(index.data().toString()), Qt::ElideMiddle, std::max(room, 0));
    // Left to right whatever the name holds: the name is isolated, the rest is ours.
    p->drawText(text, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextForceLeftToRight,
                icon + name + extra);

    // The rename chip, as the tool's chip buttons look.
    p->setPen(Qt::NoPen);
    // Disabled chips are darkest, a chip under a press is lighter, otherwise the chip keeps the
    // same colour as a pressed row.
    p->setBrush(!enabled ? QColor(0x22223A) : (pressed && m_pressedChip) ? QColor(0x3D3D66) : QColor(0x2A2A44));
    p->drawRoundedRect(QRectF(chip), 10, 10);
    QFont chipFont = option.font;
    chipFont.setPixelSize(13);
    chipFont.setWeight(QFont::DemiBold);
    p->setFont(chipFont);
    p->setPen(enabled ? Qt::white : QColor(0x6A6A88));
    p->drawText(chip, Qt::AlignCenter, QStringLiteral("✎"));

    // Thin dividers between rows, a stronger one between folders and files.
    const bool groupEnd = index.data(FileRowModel::LastFolderRole).toBool();
    // The divider sits on the row's last pixel; the group divider is 2 pixels, starting one pixel
    // higher.
    p->fillRect(QRect(row.left(), row.bottom() - (groupEnd ? 1 : 0), row.width(), groupEnd ? 2 : 1),
                groupEnd ? QColor(0x44446A) : QColor(0x2A2A44));
    p->restore();
}

bool FileRowDelegate::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                  const QModelIndex &index)
{
    // Moves, double-clicks and other events are left to the default handling.
    if (event->type() != QEvent::MouseButtonPress && event->type() != QEvent::MouseButtonRelease)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    // Other buttons and disabled rows are not handled here, so nothing is recorded for them.
    if (mouse->button() != Qt::LeftButton || !(index.flags() & Qt::ItemIsEnabled))
        return false;
    const bool onChip = renameRect(option.rect).contains(mouse->position().toPoint());
    if (event->type() == QEvent::MouseButtonPress) {
        // A persistent index follows its row through model changes and becomes invalid on a reset,
        // so a release after setListing matches nothing.
        m_pressed = index;
        m_pressedChip = onChip;
        return true;
    }
    // A tap fires only when the release lands on the same row and the same part (chip or rest) as
    // the press; any handled release clears the pressed row.
    const bool same = m_pressed == index && m_pressedChip == onChip;
    m_pressed = QPersistentModelIndex();
    if (same) {
        if (onChip)
            emit renameTapped(index.row());
        else
            emit rowTapped(index.row());
    }
    return true;
}

} // namespace tw
