/*
 * Implements a modal sheet that slides up from the bottom of its host. The sheet covers the host
 * and paints a black scrim whose alpha follows m_progress. A private panel child paints the
 * rounded top and the drag handle, and holds the content column. One animation moves m_progress
 * between 0 and 1, and each step re-places the panel. When a closing run ends, the sheet hides,
 * emits dismissed() and deletes itself. An event filter on the host refits the sheet on resize,
 * and the touch and mouse handlers swallow all input, dismissing on a release outside the panel.
 */
#include "ui/widgets/bottom_sheet.h"

#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTouchEvent>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace tw {

namespace {
// The panel paints its own rounded top; the sheet only dims.
class SheetPanel : public QWidget {
public:
    QColor background;
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r(rect());
        // Quadratic curves with the corners as control points round only the two top corners. The
        // bottom corners stay square because the panel sits on the host's bottom edge.
        const qreal rr = BottomSheet::radius;
        path.moveTo(r.left(), r.bottom());
        path.lineTo(r.left(), r.top() + rr);
        path.quadTo(r.topLeft(), QPointF(r.left() + rr, r.top()));
        path.lineTo(r.right() - rr, r.top());
        path.quadTo(r.topRight(), QPointF(r.right(), r.top() + rr));
        path.lineTo(r.right(), r.bottom());
        path.closeSubpath();
        p.fillPath(path, background);
        // The drag handle.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 60));
        // The handle is a 36x4 pill centred horizontally, 8 px below the panel's top.
        p.drawRoundedRect(QRectF(r.center().x() - 18, 8, 36, 4), 2, 2);
    }
};
} // namespace

BottomSheet::BottomSheet(QWidget *host)
    : QWidget(host), m_host(host), m_panel(new SheetPanel(this)), m_column(new QVBoxLayout(m_panel)),
      m_slide(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("bottomSheet"));
    m_panel->setObjectName(QStringLiteral("bottomSheetPanel"));
    // The panel keeps its own copy of the colour, which is why setBackground() sets both.
    static_cast<SheetPanel *>(m_panel)->background = m_background;
    m_column->setContentsMargins(20, 24, 20, 20);
    m_column->setSpacing(12);
    setAttribute(Qt::WA_AcceptTouchEvents);
    m_slide->setDuration(slideMs);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    // Each frame stores the eased value, moves the panel and repaints the scrim, so the dimming
    // tracks the slide.
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        m_progress = v.toDouble();
        place();
        update();
    });
    connect(m_slide, &QVariantAnimation::finished, this, [this] {
        // Only a closing run tears the sheet down; the end of an opening run changes nothing.
        if (m_closing) {
            hide();
            emit dismissed();
            deleteLater();
        }
    });
    host->installEventFilter(this);
    hide();
}

void BottomSheet::setContent(QWidget *content) { m_column->addWidget(content); }

void BottomSheet::setBackground(const QColor &color)
{
    m_background = color;
    static_cast<SheetPanel *>(m_panel)->background = color;
    m_panel->update();
}

void BottomSheet::setMaxHeightFactor(qreal factor) { m_maxHeightFactor = factor; }

void BottomSheet::open()
{
    // A second open() while the sheet is open is ignored.
    if (m_open)
        return;
    m_open = true;
    m_closing = false;
    // The sheet covers the whole host so the scrim catches all input to the page.
    setGeometry(m_host->rect());
    show();
    raise();
    m_slide->stop();
    // Starting from the current progress lets an open that interrupts a half-finished dismiss
    // continue without a jump; dismiss() does the same in reverse.
    m_slide->setStartValue(m_progress);
    m_slide->setEndValue(1.0);
    m_slide->start();
}

void BottomSheet::dismiss()
{
    // Repeated dismiss() calls while closing are ignored. An open() after dismiss() clears
    // m_closing, so the finish handler will not delete the sheet.
    if (m_closing)
        return;
    m_open = false;
    m_closing = true;
    m_slide->stop();
    m_slide->setStartValue(m_progress);
    m_slide->setEndValue(0.0);
    m_slide->start();
}

void BottomSheet::place()
{
    const int maxHeight = int(m_host->height() * m_maxHeightFactor);
    // The panel takes the content's height, capped at the host's share. For example, a 300-px hint
    // on an 800-px host with factor 0.9 gives min(720, 300) = 300.
    const int height = qMin(maxHeight, qMax(m_column->sizeHint().height(), m_panel->heightForWidth(width())));
    // The visible part grows with progress: at 0.5, that 300-px panel has its top at 800 - 150 =
    // 650 and is half shown.
    const int top = m_host->height() - int(height * m_progress);
    m_panel->setGeometry(0, top, m_host->width(), height);
}

bool BottomSheet::eventFilter(QObject *watched, QEvent *event)
{
    // Only refitted while visible; open() sets the geometry again anyway.
    if (watched == m_host && event->type() == QEvent::Resize && isVisible()) {
        setGeometry(m_host->rect());
        place();
    }
    return QWidget::eventFilter(watched, event);
}

bool BottomSheet::event(QEvent *event)
{
    switch (event->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
        // Modal: touches on the scrim never reach the page below.
        event->accept();
        // Only the end of a touch can dismiss, and only when its first point lies outside the
        // panel.
        if (event->type() == QEvent::TouchEnd && m_dismissible) {
            const auto *touch = static_cast<QTouchEvent *>(event);
            if (!touch->points().isEmpty()
                && !m_panel->geometry().contains(touch->points().first().position().toPoint()))
                dismiss();
        }
        return true;
    default:
        return QWidget::event(event);
    }
}

void BottomSheet::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // At full progress the alpha is 128, so the scrim is at most half-opaque black and fades with
    // the slide.
    p.fillRect(rect(), QColor(0, 0, 0, int(128 * m_progress)));
}

void BottomSheet::mousePressEvent(QMouseEvent *event)
{
    // Records where the press began, so a drag that starts on the panel and ends on the scrim does
    // not dismiss.
    m_pressedOnScrim = !m_panel->geometry().contains(event->position().toPoint());
    event->accept();
}

void BottomSheet::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    // Both the press and the release must land outside the panel.
    if (m_pressedOnScrim && m_dismissible && !m_panel->geometry().contains(event->position().toPoint()))
        dismiss();
    m_pressedOnScrim = false;
}

} // namespace tw
