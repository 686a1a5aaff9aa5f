/*
 * Paints cards as rounded rectangles by hand and makes word-wrapped labels styled for card text.
 */
#include "ui/widgets/card.h"

#include "ui/widgets/theme.h"

#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace tw {

Card::Card(QWidget *parent)
    : QFrame(parent), m_column(new QVBoxLayout(this)), m_background(Qt::white), m_border(palette::border)
{
    m_column->setContentsMargins(20, 18, 20, 18);
    m_column->setSpacing(10);
    // With styled backgrounds off, the paintEvent below is the card's only background painting.
    setAttribute(Qt::WA_StyledBackground, false);
}

void Card::setColors(const QColor &background, const QColor &border)
{
    m_background = background;
    m_border = border;
    update();
}

void Card::setRadius(int radius)
{
    m_radius = radius;
    update();
}

void Card::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(m_background);
    // An invalid border colour, such as a default-constructed QColor, draws no outline.
    p.setPen(m_border.isValid() ? QPen(m_border, 1) : QPen(Qt::NoPen));
    p.drawRoundedRect(r, m_radius, m_radius);
}

QLabel *cardText(const QString &text, int px, const QColor &color, bool bold)
{
    auto *label = new QLabel(text);
    label->setWordWrap(true);
    // The weight rule fills the third slot. When bold is false that slot is empty, leaving only
    // colour, size and a transparent background.
    label->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; %3 background: transparent;")
                             .arg(color.name())
                             .arg(px)
                             .arg(bold ? QStringLiteral("font-weight: 600;") : QString()));
    return label;
}

} // namespace tw
