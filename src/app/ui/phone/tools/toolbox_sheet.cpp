/*
 * Builds the tool picker: a full-size widget that paints a dim scrim, with a card pinned to its
 * bottom holding one ToolCell per phoneTools() entry, three per row. Each cell calls syncPressed()
 * after every mouse event, which animates its scale between 1 and pressedScale whenever its down
 * state changes. A completed tap on a cell runs onSelect with that cell's TWTool. A press outside
 * the card emits dismissed().
 */
#include "ui/phone/tools/toolbox_sheet.h"

#include "ui/phone/tools/tool_registry.h"

#include <QEasingCurve>
#include <QGridLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace tw {

namespace {
// Linear blend per RGB channel, where t = 0 gives a and t = 1 gives b; the result is always
// opaque. For example, a red channel of 0.4 mixed toward white with t = 0.25 gives 0.4 + 0.6 ×
// 0.25 = 0.55.
QColor mix(const QColor &a, const QColor &b, double t)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * t, a.greenF() + (b.greenF() - a.greenF()) * t,
                            a.blueF() + (b.blueF() - a.blueF()) * t);
}
} // namespace

ToolCell::ToolCell(const QString &icon, const QString &label, const QColor &color, std::function<void()> onTap,
                   QWidget *parent)
    : QAbstractButton(parent)
    , m_icon(icon)
    , m_color(color)
    , m_scaleAnimation(new QVariantAnimation(this))
{
    setText(label);
    setFocusPolicy(Qt::NoFocus);
    setMinimumSize(90, 96);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_scaleAnimation->setDuration(scaleMs);
    m_scaleAnimation->setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step stores the interpolated scale and repaints, and paintEvent reads m_scale
    // for the transform.
    connect(m_scaleAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_scale = v.toDouble();
        update();
    });
    // onTap is captured by value, so the callback lives as long as this connection; clicked is the
    // only route from a tap to onTap.
    connect(this, &QAbstractButton::clicked, this, [onTap] { onTap(); });
}

// Starts a new animation only when isDown() differs from the last state seen, and always from the
// current m_scale. A press released halfway through the shrink, say at 0.96, therefore grows back
// smoothly instead of jumping to 1.
void ToolCell::syncPressed()
{
    if (isDown() == m_pressed)
        return;
    m_pressed = isDown();
    m_scaleAnimation->stop();
    m_scaleAnimation->setStartValue(m_scale);
    m_scaleAnimation->setEndValue(m_pressed ? pressedScale : 1.0);
    m_scaleAnimation->start();
}

void ToolCell::mousePressEvent(QMouseEvent *e)
{
    QAbstractButton::mousePressEvent(e);
    syncPressed();
}

void ToolCell::mouseMoveEvent(QMouseEvent *e)
{
    // The base class drops the down state when the finger slides off the cell and restores it when
    // the finger returns; syncing afterwards makes the tile shrink and grow with it.
    QAbstractButton::mouseMoveEvent(e);
    syncPressed();
}

void ToolCell::mouseReleaseEvent(QMouseEvent *e)
{
    // clear the pressed look first: the tap may close the whole sheet
    const bool tapped = isDown() && hitButton(e->position().toPoint());
    if (tapped) {
        setDown(false);
        syncPressed();
        // This handler returns straight after the emit and touches nothing of the cell, because
        // the handler connected to clicked may close the sheet.
        emit clicked();
        return;
    }
    // A release off the cell, or one without a matching press, goes through the normal handling,
    // which clears the down state without clicking.
    QAbstractButton::mouseReleaseEvent(e);
    syncPressed();
}

void ToolCell::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Scaling about the centre makes a pressed tile shrink inward evenly on all four sides.
    const QPointF c = QRectF(rect()).center();
    p.translate(c);
    p.scale(m_scale, m_scale);
    p.translate(-c);
    // The 2 px inset keeps the rounded edge inside the widget even at full scale.
    const QRectF tile = QRectF(rect()).adjusted(2, 2, -2, -2);
    QLinearGradient g(tile.topLeft(), tile.bottomRight());
    g.setColorAt(0, mix(m_color, Qt::white, 0.25));
    g.setColorAt(0.5, m_color);
    g.setColorAt(1, mix(m_color, Qt::black, 0.35));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(tile, 18, 18);
    // The 44 px icon square is centred horizontally and sits 14 px below the tile's top. The
    // label's 20 px row starts 6 px under the square.
    const QRectF square(c.x() - 22, tile.top() + 14, 44, 44);
    p.setBrush(QColor(255, 255, 255, 46));
    p.drawRoundedRect(square, 12, 12);
    QFont f = font();
    f.setPixelSize(22);
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(square, Qt::AlignCenter, m_icon);
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    p.drawText(QRectF(tile.left(), square.bottom() + 6, tile.width(), 20), Qt::AlignCenter, text());
}

ToolboxSheet::ToolboxSheet(std::function<void(TWTool)> onSelect, QWidget *parent)
    : QWidget(parent)
    , m_card(new QWidget(this))
{
    // The sheet paints its own translucent scrim, so nothing is filled behind it first.
    setAttribute(Qt::WA_NoSystemBackground);
    m_card->setObjectName(QStringLiteral("toolboxCard"));
    // A plain QWidget paints its stylesheet background and rounded corners only with
    // WA_StyledBackground set.
    m_card->setAttribute(Qt::WA_StyledBackground);
    m_card->setStyleSheet(QStringLiteral("#toolboxCard { background: #1C1C2E; border-top-left-radius: 24px;"
                                         " border-top-right-radius: 24px; }"));
    auto *column = new QVBoxLayout(m_card);
    column->setContentsMargins(20, 10, 20, 28);
    column->setSpacing(14);

    auto *handle = new QWidget(m_card);
    handle->setFixedSize(40, 4);
    handle->setAttribute(Qt::WA_StyledBackground);
    handle->setStyleSheet(QStringLiteral("background: #4A4A66; border-radius: 2px;"));
    column->addWidget(handle, 0, Qt::AlignHCenter);

    auto *header = new QHBoxLayout;
    header->setSpacing(12);
    auto *badge = new QLabel(QStringLiteral("▦"), m_card);
    badge->setFixedSize(40, 40);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QStringLiteral("background: #2E3A66; color: #8FA8FF; border-radius: 12px; font-size: 20px;"));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto *title = new QLabel(QStringLiteral("Tools"), m_card);
    title->setStyleSheet(QStringLiteral("color: white; font-size: 18px; font-weight: 700;"));
    auto *subtitle = new QLabel(QStringLiteral("Remote session extras"), m_card);
    subtitle->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 13px;"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    header->addWidget(badge);
    header->addLayout(titles, 1);
    column->addLayout(header);

    auto *grid = new QGridLayout;
    grid->setSpacing(12);
    int i = 0;
    for (const PhoneTool &entry : phoneTools()) {
        // Copying the id into its own local lets each cell's lambda capture just that tool by
        // value.
        const TWTool tool = entry.id;
        auto *cell = new ToolCell(entry.iconText(), entry.labelText(), QColor(entry.color),
                                  [onSelect, tool] { onSelect(tool); }, m_card);
        cell->setObjectName(QStringLiteral("toolCell_") + entry.labelText());
        // Cells are placed row-major, three per row, so the fifth tool (i = 4) lands at row 1,
        // column 1.
        grid->addWidget(cell, i / 3, i % 3);
        m_cells.append(cell);
        ++i;
    }
    // Equal stretch keeps the three columns the same width even when the last row is short.
    for (int c = 0; c < 3; ++c)
        grid->setColumnStretch(c, 1);
    column->addLayout(grid);
}

void ToolboxSheet::resizeEvent(QResizeEvent *)
{
    // The card keeps its preferred height and spans the full width at the bottom edge. For
    // example, with a sheet 800 px high and a hint of 400 px, the card's top is at y = 400, and
    // the part above it stays scrim.
    const int h = m_card->sizeHint().height();
    m_card->setGeometry(0, height() - h, width(), h);
}

void ToolboxSheet::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 110));
}

void ToolboxSheet::mousePressEvent(QMouseEvent *e)
{
    // A press on the card that no cell takes can reach this handler too; the geometry test stops
    // such a press from dismissing the sheet.
    if (!m_card->geometry().contains(e->position().toPoint()))
        emit dismissed();
}

} // namespace tw
