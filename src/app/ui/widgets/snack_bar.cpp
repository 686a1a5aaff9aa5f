/*
 * Shows a rounded message bar near the bottom of its host widget, timed by a single-shot timer
 * from the given clock or from Clock::system(). showMessage sets the text and colour, places the
 * bar and either starts the timer or, for a duration of zero or less, shows a close button and
 * stops the timer. The timeout, the button, a tap on the bar and dismiss all hide it. An event
 * filter on the host places the visible bar again whenever the host is resized.
 */
#include "ui/widgets/snack_bar.h"

#include "core/clock.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

namespace tw {

SnackBar::SnackBar(QWidget *host, Clock *clock)
    : QWidget(host), m_host(host), m_label(new QLabel), m_close(new QToolButton), m_timer((clock ? clock : Clock::system())->createTimer(this))
{
    setObjectName(QStringLiteral("snackBar"));
    // Word wrap gives the label a height-for-width, which is what lets place grow the bar for long
    // texts.
    m_label->setWordWrap(true);
    // Messages carry texts from the network (a PC's error): never markup.
    m_label->setTextFormat(Qt::PlainText);
    m_label->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->addWidget(m_label, 1);
    m_close->setObjectName(QStringLiteral("snackBarClose"));
    m_close->setText(QStringLiteral("✕"));
    m_close->setToolTip(QStringLiteral("Dismiss"));
    m_close->setAccessibleName(QStringLiteral("Dismiss"));
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setStyleSheet(QStringLiteral("QToolButton { color: white; background: transparent; border: none;"
                                          " font-size: 16px; padding: 2px 6px; }"));
    m_close->hide();
    connect(m_close, &QToolButton::clicked, this, &SnackBar::dismiss);
    row->addWidget(m_close, 0, Qt::AlignVCenter);
    m_timer->setSingleShot(true);
    connect(m_timer, &Timer::timeout, this, &QWidget::hide);
    // The filter lets place follow the host's resizes; the bar stays hidden until showMessage.
    host->installEventFilter(this);
    hide();
}

void SnackBar::showMessage(const QString &text, const QColor &background, int durationMs)
{
    m_label->setText(text);
    m_background = background;
    // Any duration of zero or below, not only untilDismissed, makes the bar sticky.
    m_sticky = durationMs <= 0;
    m_close->setVisible(m_sticky);
    place();
    show();
    // raise lifts the bar above sibling widgets created after it, so they cannot cover it.
    raise();
    update();
    if (m_sticky)
        m_timer->stop();
    else
        m_timer->start(durationMs);
}

void SnackBar::dismiss()
{
    m_timer->stop();
    m_sticky = false;
    hide();
}

void SnackBar::mouseReleaseEvent(QMouseEvent *)
{
    // A tap anywhere on the bar puts it away.
    dismiss();
}

QString SnackBar::text() const { return m_label->text(); }

void SnackBar::place()
{
    const int margin = 16;
    // Example: a 400 px host gives a width of min(368, 520) = 368 px placed at x = 16; any host
    // wider than 552 px keeps the bar at 520 px.
    const int width = qMin(m_host->width() - 2 * margin, 520);
    // When the layout reports no height for this width (0 or less), the size hint's height is used
    // instead.
    const int height = heightForWidth(width) > 0 ? heightForWidth(width) : sizeHint().height();
    setGeometry((m_host->width() - width) / 2, m_host->height() - height - margin, width, height);
}

bool SnackBar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize && isVisible())
        place();
    // The base filter lets the event through, so the host still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

void SnackBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 40));
    // A faint shadow shifted 2 px down is drawn first, then the body is drawn 2 px shorter at the
    // top, so the shadow shows only as a strip below it.
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 2, 0, 0), 10, 10);
    p.setBrush(m_background);
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, -2), 10, 10);
}

} // namespace tw
