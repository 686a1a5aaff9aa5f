/*
 * Provides two simple widgets built on one shared button style. The first is a full-screen tool
 * picker: a dim scrim with a bottom card holding one button per tool, where a button calls onPick
 * with its tool and a press outside the card emits dismissed. The second is a panel showing the
 * tool's name and a close button that runs the given close callback.
 */
#include "ui/phone/trackpad_tool_slot.h"

#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

namespace {
const QColor kCard{0x1C, 0x1C, 0x2E};

QString buttonStyle()
{
    return QStringLiteral("QPushButton { background: #2A2A44; color: white; border: none; border-radius: 12px;"
                          " padding: 14px 8px; font-weight: 600; }"
                          "QPushButton:pressed { background: #3A3A5C; }");
}
} // namespace

ToolPickerSheet::ToolPickerSheet(std::function<void(TWTool)> onPick, QWidget *parent)
    : QWidget(parent)
    , m_card(new QWidget(this))
{
    setAttribute(Qt::WA_NoSystemBackground);
    m_card->setObjectName(QStringLiteral("toolPickerCard"));
    m_card->setAttribute(Qt::WA_StyledBackground);
    m_card->setStyleSheet(QStringLiteral("#toolPickerCard { background: #1C1C2E; border-top-left-radius: 20px;"
                                         " border-top-right-radius: 20px; }"));
    auto *column = new QVBoxLayout(m_card);
    column->setContentsMargins(20, 16, 20, 28);
    auto *title = new QLabel(QStringLiteral("Tools"), m_card);
    title->setStyleSheet(QStringLiteral("color: white; font-size: 17px; font-weight: 700;"));
    column->addWidget(title);
    auto *grid = new QGridLayout;
    grid->setSpacing(10);
    // Five tools in a grid three wide: index i goes to row i/3, column i%3, so the grid holds
    // three buttons, then two.
    const TWTool tools[] = {TWTool::systemKeyboard, TWTool::volume, TWTool::files, TWTool::terminal, TWTool::ping};
    int i = 0;
    for (TWTool tool : tools) {
        auto *b = new QPushButton(toolLabel(tool), m_card);
        b->setStyleSheet(buttonStyle());
        b->setFocusPolicy(Qt::NoFocus);
        // The tool is captured by value, so each button reports its own tool. The sheet does not
        // close itself after a pick.
        connect(b, &QPushButton::clicked, this, [onPick, tool] { onPick(tool); });
        grid->addWidget(b, i / 3, i % 3);
        ++i;
    }
    column->addLayout(grid);
}

void ToolPickerSheet::resizeEvent(QResizeEvent *)
{
    // The card takes its natural height and the full width, anchored to the bottom edge. It is
    // placed by hand because the sheet itself has no layout.
    const int h = m_card->sizeHint().height();
    m_card->setGeometry(0, height() - h, width(), h);
}

void ToolPickerSheet::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The scrim is black at alpha 110, so the trackpad stays visible beneath it.
    p.fillRect(rect(), QColor(0, 0, 0, 110));
}

void ToolPickerSheet::mousePressEvent(QMouseEvent *e)
{
    // A press on the card outside its buttons reaches here too, and the geometry test keeps it
    // from dismissing the sheet.
    if (!m_card->geometry().contains(e->position().toPoint()))
        emit dismissed();
}

PlaceholderToolPanel::PlaceholderToolPanel(TWTool tool, std::function<void()> close, QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 14, 20);
    auto *row = new QHBoxLayout;
    auto *title = new QLabel(toolLabel(tool), this);
    title->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: 700;"));
    auto *closeButton = new QPushButton(QStringLiteral("✕"), this);
    closeButton->setObjectName(QStringLiteral("toolCloseButton"));
    closeButton->setFixedSize(36, 36);
    closeButton->setFocusPolicy(Qt::NoFocus);
    closeButton->setStyleSheet(buttonStyle());
    connect(closeButton, &QPushButton::clicked, this, [close] { close(); });
    row->addWidget(title, 1);
    row->addWidget(closeButton);
    column->addLayout(row);
    column->addStretch(1);
}

void PlaceholderToolPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kCard);
    // The rectangle reaches 24 px below the widget, so the bottom rounded corners are clipped and
    // only the top corners show as rounded.
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 24), 20, 20);
}

} // namespace tw
