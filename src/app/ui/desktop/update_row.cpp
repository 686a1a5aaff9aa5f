/*
 * Shows update status with three widgets: a thin progress bar, an update row and a check button.
 * The bar fills to a known fraction, or sweeps a segment when no fraction is known. The row shows
 * either download progress with Cancel, or an offer of an available update with an Update button.
 * UpdateRow::setState is the row's only way in: from one UpdateScreenState it sets every child's
 * visibility and passes the fraction to the bar. The bar's animation timer comes from the given
 * Clock, or Clock::system() when none is passed, and runs only while the bar is visible and has no
 * fraction. The check button moves its spinner after every toggle and resize, so the spinner sits
 * where the icon is drawn.
 */
#include "ui/desktop/update_row.h"

#include "core/clock.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>
#include <QVBoxLayout>

namespace tw {

namespace {
// Time between frames of the sweep; with kPhaseStep below, one full travel takes 40 frames.
constexpr int kFrameMs = 33;
constexpr double kPhaseStep = 0.025; // a full sweep in about 1.3 s
} // namespace

// --- progress bar --------------------------------------------------------------

UpdateProgressBar::UpdateProgressBar(Clock *clock, QWidget *parent)
    : QWidget(parent), m_timer((clock ? clock : Clock::system())->createTimer(this))
{
    setObjectName(QStringLiteral("updateProgressBar"));
    // The fixed 6 px height matches sizeHint, and paintEvent uses half of it as the corner radius,
    // which gives the bar round ends.
    setFixedHeight(6);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Each tick moves the segment one step and repaints; ticks happen only after updateTimer has
    // started the timer.
    connect(m_timer, &Timer::timeout, this, [this] {
        m_phase += kPhaseStep;
        // Wrapping keeps the phase in 0…1, as phase() promises, so the segment starts again from
        // the left.
        if (m_phase >= 1.0)
            m_phase -= 1.0;
        update();
    });
}

// Out-of-range values are clamped: 1.4 draws as full and -0.2 as empty. An empty optional switches
// the bar to the moving segment.
void UpdateProgressBar::setFraction(std::optional<double> fraction)
{
    if (fraction)
        fraction = std::clamp(*fraction, 0.0, 1.0);
    m_fraction = fraction;
    // A switch between filled and moving modes has to start or stop the animation, so the timer is
    // checked on every change.
    updateTimer();
    update();
}

// Showing and hiding change isVisible, which decides whether the timer runs, so a hidden bar never
// ticks.
void UpdateProgressBar::showEvent(QShowEvent *) { updateTimer(); }
void UpdateProgressBar::hideEvent(QHideEvent *) { updateTimer(); }

void UpdateProgressBar::updateTimer()
{
    // Only a bar without a value moves, and only while it can be seen.
    const bool run = isVisible() && !m_fraction;
    // The timer is started only when idle, so repeated calls leave a running animation untouched.
    if (run && !m_timer->isActive())
        m_timer->start(kFrameMs);
    else if (!run)
        m_timer->stop();
}

void UpdateProgressBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The track is the whole widget; a radius of half the height turns its ends into semicircles.
    const QRectF track = QRectF(rect());
    const qreal radius = track.height() / 2;
    QColor trackColor = palette::cyan;
    // The track is a faint form of the fill colour, so the unfilled part still shows where the bar
    // is.
    trackColor.setAlphaF(0.18f);
    p.setPen(Qt::NoPen);
    p.setBrush(trackColor);
    p.drawRoundedRect(track, radius, radius);

    // Clipping to the rounded track cuts the fill's square right end and the segment's ends to the
    // pill shape.
    QPainterPath clip;
    clip.addRoundedRect(track, radius, radius);
    p.setClipPath(clip);
    p.setBrush(palette::cyan);
    if (m_fraction) {
        // The fill width is proportional: a 200 px track at 0.5 fills 100 px.
        p.drawRect(QRectF(track.left(), track.top(), track.width() * *m_fraction, track.height()));
    } else {
        // A segment a third of the width travelling from left to right.
        const qreal segment = track.width() / 3;
        // At phase 0 the segment sits just off the left edge, and at phase 1 just off the right.
        // Example: width 300 gives segment 100, and phase 0.5 gives x = -100 + 400 × 0.5 = 100.
        const qreal x = track.left() - segment + (track.width() + segment) * m_phase;
        p.drawRoundedRect(QRectF(x, track.top(), segment, track.height()), radius, radius);
    }
}

// --- row -----------------------------------------------------------------------

UpdateRow::UpdateRow(Clock *clock, QWidget *parent)
    : QWidget(parent),
      m_spinner(new Spinner(16, clock)),
      m_icon(new QLabel),
      m_text(new QLabel),
      m_cancel(new QPushButton(QStringLiteral("Cancel"))),
      m_update(new QPushButton(QStringLiteral("Update"))),
      m_bar(new UpdateProgressBar(clock))
{
    setObjectName(QStringLiteral("updateRow"));
    m_spinner->setObjectName(QStringLiteral("updateSpinner"));
    m_spinner->setColor(palette::teal);
    m_icon->setObjectName(QStringLiteral("updateIcon"));
    m_icon->setPixmap(iconPixmap(IconKind::update, palette::teal, 20));
    m_icon->setFixedSize(20, 20);
    m_text->setObjectName(QStringLiteral("updateText"));
    m_text->setProperty("role", QStringLiteral("body"));
    m_text->setWordWrap(true);

    m_cancel->setObjectName(QStringLiteral("updateCancelButton"));
    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_update->setObjectName(QStringLiteral("updateButton"));
    m_update->setProperty("variant", QStringLiteral("filled"));
    m_update->setIcon(makeIcon(IconKind::download, Qt::white, 18, 6));
    m_update->setIconSize(QSize(24, 18));
    m_update->setCursor(Qt::PointingHandCursor);
    // Both buttons only re-emit as the row's signals; the row itself neither cancels nor starts
    // anything.
    connect(m_cancel, &QPushButton::clicked, this, &UpdateRow::cancelRequested);
    connect(m_update, &QPushButton::clicked, this, &UpdateRow::updateRequested);

    // Top to bottom: a separator line, the row of spinner, icon, text and buttons, then the
    // progress bar.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 6, 0, 2);
    column->setSpacing(10);
    auto *line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(palette::border.name()));
    column->addWidget(line);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(m_spinner, 0, Qt::AlignVCenter);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addWidget(m_text, 1);
    row->addWidget(m_cancel);
    row->addWidget(m_update);
    column->addLayout(row);
    column->addWidget(m_bar);

    // An empty state hides the row until setState receives a download or an available update.
    setState({});
}

// Example: 0.456 gives "Downloading update… 46%", and values outside 0…1 are clamped. With no
// fraction, no percentage is added.
QString UpdateRow::downloadingText(std::optional<double> fraction)
{
    QString text = QStringLiteral("Downloading update…");
    if (fraction)
        text += u' ' + QString::number(qRound(std::clamp(*fraction, 0.0, 1.0) * 100)) + u'%';
    return text;
}

QString UpdateRow::availableText(const QString &version)
{
    return QStringLiteral("Version ") + version + QStringLiteral(" is available");
}

void UpdateRow::setState(const UpdateScreenState &state)
{
    // All three are needed: a result, the updateAvailable status, and info to take the version
    // from.
    const bool available = state.lastResult && state.lastResult->status == UpdateCheckResultStatus::updateAvailable
        && state.lastResult->info;
    const bool downloading = state.downloading;
    // When a download runs and an update is also known, the downloading form wins, because both
    // branches below test downloading first.
    setVisible(downloading || available);

    m_spinner->setVisible(downloading);
    m_cancel->setVisible(downloading);
    m_bar->setVisible(downloading);
    m_icon->setVisible(!downloading && available);
    m_update->setVisible(!downloading && available);
    // When neither applies, the text keeps its old value but the whole row is hidden.
    if (downloading) {
        m_text->setText(downloadingText(state.fraction));
        m_bar->setFraction(state.fraction);
    } else if (available) {
        m_text->setText(availableText(state.lastResult->info->version));
    }
}

// --- check button --------------------------------------------------------------

UpdateCheckButton::UpdateCheckButton(Clock *clock, QWidget *parent)
    : QPushButton(QStringLiteral("Check for updates"), parent),
      m_icon(makeIcon(IconKind::refresh, palette::teal, 18, 6)),
      m_spinner(new Spinner(16, clock, this))
{
    setObjectName(QStringLiteral("checkUpdatesButton"));
    setProperty("variant", QStringLiteral("outlined"));
    setIcon(m_icon);
    setIconSize(QSize(24, 18));
    setCursor(Qt::PointingHandCursor);
    // Keeps the text where it is while the spinner stands in for the icon.
    QPixmap blank(QSize(24, 18) * 2);
    // The blank is 48×36 pixels at ratio 2, so its logical size is 24×18, the same as iconSize.
    // The text therefore stays in place when the icon is swapped.
    blank.setDevicePixelRatio(2);
    blank.fill(Qt::transparent);
    m_blank = QIcon(blank);
    m_spinner->setObjectName(QStringLiteral("checkUpdatesSpinner"));
    m_spinner->setColor(palette::teal);
    // The spinner is a child lying over the button; letting mouse events through means clicks
    // still reach the button.
    m_spinner->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_spinner->hide();
}

void UpdateCheckButton::setChecking(bool checking)
{
    // The early return skips a redundant icon swap and reposition.
    if (checking == m_checking)
        return;
    m_checking = checking;
    setIcon(checking ? m_blank : m_icon);
    m_spinner->setVisible(checking);
    placeSpinner();
}

void UpdateCheckButton::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    // The contents rectangle depends on the button's size, so the spinner is centred again after
    // every resize.
    placeSpinner();
}

void UpdateCheckButton::placeSpinner()
{
    // The icon and the text are centred together in the contents.
    QStyleOptionButton option;
    initStyleOption(&option);
    const QRect contents = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    const int textWidth = fontMetrics().horizontalAdvance(text());
    // Follows how the icon and text are centred, with 4 px between them. Example: centre x 100,
    // icon 24, text 80 gives left = 100 - 54 = 46, where the icon would start.
    const int left = contents.center().x() - (iconSize().width() + 4 + textWidth) / 2;
    m_spinner->move(left + 1, contents.center().y() - m_spinner->height() / 2 + 1);
}

} // namespace tw
