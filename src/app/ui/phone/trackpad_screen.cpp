/*
 * Builds a GestureEngine and a full-screen TrackpadSurface, places the top bar, hint chips, mouse
 * bar buttons and feedback toast over it, and sizes an optional tool panel and toolbox sheet above
 * them. Engine signals drive the toast: _showFeedback fades it in, a hold timer waits, and the
 * same animation runs backward to fade it out. _toggleDim fades the bars through applyBarOpacity.
 * _leave releases held input, leaves immersive mode and emits closed after a settle delay;
 * m_leaving and m_closed stop later callbacks from acting. The destructor shuts the engine down
 * before deleting the children that hold it.
 */
#include "ui/phone/trackpad_screen.h"

#include "core/clock.h"
#include "core/log.h"
#include "models/app_settings.h"
#include "platform/phone_platform.h"
#include "ui/phone/trackpad_controls.h"
#include "ui/phone/trackpad_surface.h"
#include "ui/phone/tools/tool_registry.h"
#include "ui/phone/tools/toolbox_sheet.h"
#include "ui/widgets/safe_name.h"
#include "gesture/gesture_engine.h"
#include "phone/connection_service.h"

#include <QEasingCurve>
#include <QResizeEvent>
#include <QTimer>
#include <QVariantAnimation>

namespace tw {

namespace {
constexpr int kSideMargin = 12;
constexpr int kTopMargin = 8;
constexpr int kButtonGap = 8;
constexpr int kBottomGap = 16;
constexpr int kMouseBarHeight = 92;
constexpr int kWheelWidth = 30;
constexpr int kChipGap = 6;
// Vertical gap between the bottom line of hint chips and the top of the mouse bar.
constexpr int kChipsToBar = 10;
} // namespace

// A null clock falls back to Clock::system(), so m_clock is never null afterwards.
TrackpadScreen::TrackpadScreen(AppSettings &settings, ConnectionService &connection, Clock *clock, QWidget *parent)
    : QWidget(parent)
    , m_settings(settings)
    , m_connection(connection)
    , m_clock(clock ? clock : Clock::system())
{
    setObjectName(QStringLiteral("trackpadScreen"));
    // The engine starts with the same 412×915 size the widget is resized to at the end of the
    // constructor.
    m_engine = std::make_unique<GestureEngine>(connection, settings, QSizeF(412, 915), m_clock);

    // 1. Keep the screen on and the system bars out of the way.
    PhonePlatform::instance().setWakeLock(true);
    PhonePlatform::instance().setImmersive(true);

    // Bottom to top: surface, top bar, bottom area, toast; panels go above.
    m_surface = new TrackpadSurface(*m_engine, m_settings, this);
    m_surface->setObjectName(QStringLiteral("trackpadSurface"));
    m_surface->setAccessibleName(QStringLiteral("Trackpad"));

    m_back = new TopBarButton(TrackpadIcon::back, this);
    m_back->setObjectName(QStringLiteral("backButton"));
    // The top bar shows icons only; these are what a screen reader says.
    m_back->setAccessibleName(QStringLiteral("Back"));
    connect(m_back, &QAbstractButton::clicked, this, [this] { _leave(); });
    m_title = new FadingLabel(this);
    m_title->setObjectName(QStringLiteral("trackpadTitle"));
    m_toolboxButton = new TopBarButton(TrackpadIcon::apps, this);
    m_toolboxButton->setObjectName(QStringLiteral("toolboxButton"));
    m_toolboxButton->setAccessibleName(QStringLiteral("Tools"));
    connect(m_toolboxButton, &QAbstractButton::clicked, this, [this] { _openToolbox(); });
    auto *volume = new TopBarButton(TrackpadIcon::volumeHigh, this);
    volume->setObjectName(QStringLiteral("volumeButton"));
    m_volumeButton = volume;
    m_dimButton = new TopBarButton(TrackpadIcon::brightness, this);
    m_dimButton->setObjectName(QStringLiteral("dimButton"));
    m_dimButton->setAccessibleName(QStringLiteral("Dim"));
    connect(m_dimButton, &QAbstractButton::clicked, this, [this] { _toggleDim(); });

    // Label and description pairs are read as UTF-8 because one label holds a non-ASCII character.
    const std::pair<const char *, const char *> hints[] = {
        {"1 finger", "move"}, {"tap", "click"}, {"2×tap+hold", "drag"}, {"2 fingers", "scroll"}};
    for (const auto &[label, description] : hints)
        m_chips.append(new HintChip(QString::fromUtf8(label), QString::fromUtf8(description), this));

    m_leftButton = new MouseBarButton(MouseBarButton::Kind::left, this);
    m_leftButton->setObjectName(QStringLiteral("leftButton"));
    m_wheelButton = new MouseBarButton(MouseBarButton::Kind::wheel, this);
    m_wheelButton->setObjectName(QStringLiteral("middleButton"));
    m_rightButton = new MouseBarButton(MouseBarButton::Kind::right, this);
    m_rightButton->setObjectName(QStringLiteral("rightButton"));
    // Each mouse bar button sends its click through the engine by button name.
    connect(m_leftButton, &QAbstractButton::clicked, this, [this] { m_engine->_fireClick(QStringLiteral("left")); });
    connect(m_wheelButton, &QAbstractButton::clicked, this,
            [this] { m_engine->_fireClick(QStringLiteral("middle")); });
    connect(m_rightButton, &QAbstractButton::clicked, this,
            [this] { m_engine->_fireClick(QStringLiteral("right")); });

    m_toast = new FeedbackToast(this);
    m_toast->setObjectName(QStringLiteral("feedbackToast"));
    m_toast->hide(); // only once a feedback text exists

    // 2. The feedback animation: 600 ms ease-out in, a 500 ms hold, the same out.
    m_feedbackAnimation = new QVariantAnimation(this);
    // One animation serves both fades: forward fades in, and the hold timeout reverses it to fade
    // out.
    m_feedbackAnimation->setDuration(feedbackFadeMs);
    m_feedbackAnimation->setEasingCurve(QEasingCurve::OutCubic);
    m_feedbackAnimation->setStartValue(0.0);
    m_feedbackAnimation->setEndValue(1.0);
    connect(m_feedbackAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { m_toast->setFade(v.toDouble()); });
    m_feedbackHold = new QTimer(this);
    m_feedbackHold->setSingleShot(true);
    m_feedbackHold->setInterval(feedbackHoldMs);
    // finished fires at the end of both directions; only the forward end starts the hold, so the
    // end of the backward run leaves the toast faded out.
    connect(m_feedbackAnimation, &QVariantAnimation::finished, this, [this] {
        if (m_feedbackAnimation->direction() == QAbstractAnimation::Forward)
            m_feedbackHold->start();
    });
    connect(m_feedbackHold, &QTimer::timeout, this, [this] {
        // A hold that expires after the screen closed must not restart the animation.
        if (m_closed)
            return;
        m_feedbackAnimation->setDirection(QAbstractAnimation::Backward);
        m_feedbackAnimation->start();
    });

    m_barFade = new QVariantAnimation(this);
    m_barFade->setDuration(barFadeMs);
    connect(m_barFade, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { applyBarOpacity(v.toDouble()); });
    // The bars start fully visible, matching the undimmed state.
    applyBarOpacity(1.0);

    connect(m_engine.get(), &GestureEngine::feedback, this, &TrackpadScreen::_showFeedback);
    // Every engine repaint keeps the toast's colour in step with the drag lock.
    connect(m_engine.get(), &GestureEngine::repaintRequested, this,
            [this] { m_toast->setOrange(m_engine->isDragLocked()); });

    // 3. Leave as soon as the connection is anything but connected.
    connect(&m_connection, &ConnectionService::changed, this, &TrackpadScreen::_onConnectionChanged);
    updateTitle();

    // 4. The scroll flush runs for the whole life of the screen.
    m_engine->startScrollFlush();

    // Sizing, then laying out, places every child before the first resize event arrives.
    resize(412, 915);
    layoutChildren();
}

TrackpadScreen::~TrackpadScreen()
{
    // The engine shuts down first and the timers stop, so no feedback or hold callback runs during
    // teardown.
    m_engine->shutdown();
    m_feedbackHold->stop();
    m_feedbackAnimation->stop();
    // Leaving immersive mode shows the window again; a window that has been
    // closed, or is being destroyed around us at quit, has no bars to restore.
    if (window()->isVisible())
        PhonePlatform::instance().setImmersive(false);
    PhonePlatform::instance().setWakeLock(false);
    // Children that hold the engine go before it does.
    delete m_toolPanel;
    delete m_toolbox;
    delete m_surface;
}

// Always reports the back press as handled; the screen closes later through _leave.
bool TrackpadScreen::handleBack()
{
    _leave();
    return true;
}

void TrackpadScreen::_log(const QString &message) const { twLogTimed(m_clock, QStringLiteral("[TW-TRACK"), message); }

QString TrackpadScreen::titleText() const { return m_title->text(); }

QString TrackpadScreen::feedbackText() const { return m_toast->text(); }

void TrackpadScreen::updateTitle()
{
    const QString name = m_connection.serverName();
    // The name comes from the desktop: it must not reorder or hide the title.
    m_title->setText(QStringLiteral("🖥  ") + (name.isEmpty() ? QStringLiteral("Connected") : safeName(name)));
}

// ---- layout ----

void TrackpadScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutChildren();
}

void TrackpadScreen::layoutChildren()
{
    const int W = width();
    const int H = height();
    // The surface fills the whole screen; every other child is placed on top of it.
    m_surface->setGeometry(0, 0, W, H);

    const int side = TopBarButton::side;
    const int top = kTopMargin;
    m_back->move(kSideMargin, top);
    m_dimButton->move(W - kSideMargin - side, top);
    // The volume and toolbox buttons follow right to left from the dim button, each one side plus
    // kButtonGap further left.
    const int volumeX = m_dimButton->x() - kButtonGap - side;
    if (m_volumeButton)
        m_volumeButton->setGeometry(volumeX, top, side, side);
    m_toolboxButton->move(volumeX - kButtonGap - side, top);
    const int titleX = m_back->x() + side + 10;
    // The title spans from 10 px right of the back button to 10 px left of the toolbox button,
    // clamped to zero width.
    m_title->setGeometry(titleX, top, std::max(0, m_toolboxButton->x() - 10 - titleX), side);

    const int barTop = H - kBottomGap - kMouseBarHeight;
    // For W = 412: (412 − 32 − 30 − 20) / 2 = 165, so left sits at x 16, the wheel at 191, and
    // right at 231, ending at 396 = 412 − 16.
    const int wide = std::max(0, (W - 2 * 16 - kWheelWidth - 2 * 10) / 2);
    m_leftButton->setGeometry(16, barTop, wide, kMouseBarHeight);
    m_wheelButton->setGeometry(16 + wide + 10, barTop, kWheelWidth, kMouseBarHeight);
    m_rightButton->setGeometry(16 + wide + 10 + kWheelWidth + 10, barTop, wide, kMouseBarHeight);

    // The chips share one row; on a narrow screen their text shrinks to fit.
    const int room = W - 2 * 12;
    const int gaps = kChipGap * int(m_chips.size() - 1);
    auto rowWidth = [this] {
        int total = 0;
        for (HintChip *chip : m_chips)
            total += chip->sizeHint().width();
        return total;
    };
    // Whole pixel sizes, measured after each step: a scale worked out once
    // is rounded up by the font and can still overflow.
    for (int pixels = 10; pixels >= 8; --pixels) {
        for (HintChip *chip : m_chips)
            chip->setTextScale(pixels / 10.0);
        if (rowWidth() + gaps <= room)
            break;
    }
    int chipHeight = 0;
    for (HintChip *chip : m_chips)
        chipHeight = std::max(chipHeight, chip->sizeHint().height());
    // Still too wide: two lines of chips rather than chips off the edge.
    QList<QList<HintChip *>> lines{m_chips};
    if (rowWidth() + gaps > room && m_chips.size() > 1) {
        // The first line takes the extra chip: 4 chips split 2 + 2, and 5 split 3 + 2.
        const qsizetype half = (m_chips.size() + 1) / 2;
        lines = {m_chips.mid(0, half), m_chips.mid(half)};
    }
    // Top of the first line, chosen so the last line ends kChipsToBar above the bar; with one line
    // that is barTop − 10 − chipHeight.
    int chipY = barTop - kChipsToBar - chipHeight - int(lines.size() - 1) * (chipHeight + kChipGap);
    for (const QList<HintChip *> &line : lines) {
        int lineWidth = kChipGap * int(line.size() - 1);
        for (HintChip *chip : line)
            lineWidth += chip->sizeHint().width();
        // Each line is centred, and the clamp keeps a too-wide line starting at x 0.
        int x = std::max(0, (W - lineWidth) / 2);
        for (HintChip *chip : line) {
            // A chip is cut to the room left before the right edge rather than drawn past it.
            const int w = std::min(chip->sizeHint().width(), W - x);
            chip->setGeometry(x, chipY, w, chipHeight);
            x += w + kChipGap;
        }
        chipY += chipHeight + kChipGap;
    }

    m_toast->resize(m_toast->sizeHint());
    // The toast is centred on the screen at its preferred size.
    m_toast->move((W - m_toast->width()) / 2, (H - m_toast->height()) / 2);

    if (m_toolPanel) {
        // A panel whose rows wrap needs the height for this width; one with
        // a list keeps the height its list asks for.
        int wanted = std::max(m_toolPanel->sizeHint().height(), m_toolPanel->minimumHeight());
        if (m_toolPanel->hasHeightForWidth())
            wanted = std::max(wanted, m_toolPanel->heightForWidth(W));
        if (wanted <= 0)
            wanted = int(H * 0.4);
        const int h = std::min(wanted, int(H * 0.75));
        m_toolPanel->setGeometry(0, H - h, W, h);
    }
    if (m_toolbox)
        m_toolbox->setGeometry(0, 0, W, H);
}

// Anchor for the volume popup: 16 px in from the right edge, below the top bar.
QPoint TrackpadScreen::volumePopupAnchor() const { return {width() - 16, kTopMargin + 56}; }

void TrackpadScreen::setVolumeButton(QWidget *button)
{
    // A replaced button is deleted later; passing the current button again keeps it.
    if (m_volumeButton && m_volumeButton != button)
        m_volumeButton->deleteLater();
    m_volumeButton = button;
    if (button) {
        button->setParent(this);
        button->show();
        // Above the surface, below the toast and panels.
        button->stackUnder(m_toast);
    }
    // A new volume button takes the bars' current opacity: the mid-fade value while the fade runs,
    // otherwise 0 when dimmed and 1 when not.
    applyBarOpacity(m_barFade->state() == QAbstractAnimation::Running ? m_barFade->currentValue().toDouble()
                                                                       : (m_dimmed ? 0.0 : 1.0));
    layoutChildren();
}

void TrackpadScreen::applyBarOpacity(double visible)
{
    m_back->setBarOpacity(visible);
    m_title->setBarOpacity(visible);
    m_toolboxButton->setBarOpacity(visible);
    // Only a volume button that is a FadingButton fades with the bars.
    if (auto *fading = qobject_cast<FadingButton *>(m_volumeButton.data()))
        fading->setBarOpacity(visible);
    m_dimButton->setBarOpacity(visible);
    // The bottom controls fade to the same fraction, scaled by bottomOpacity.
    const double bottom = visible * bottomOpacity;
    for (HintChip *chip : m_chips)
        chip->setBarOpacity(bottom);
    m_leftButton->setBarOpacity(bottom);
    m_wheelButton->setBarOpacity(bottom);
    m_rightButton->setBarOpacity(bottom);
}

// ---- feedback, dim ----

void TrackpadScreen::_showFeedback(const QString &text)
{
    if (m_closed)
        return;
    // Stopping both first lets a new text restart the fade-in from zero, even in the middle of an
    // earlier hold or fade-out.
    m_feedbackHold->stop();
    m_feedbackAnimation->stop();
    m_toast->setText(text);
    m_toast->setOrange(m_engine->isDragLocked());
    m_toast->move((width() - m_toast->width()) / 2, (height() - m_toast->height()) / 2);
    m_toast->show();
    m_toast->raise();
    // Panels and the toolbox are raised again so the toast never covers them.
    if (m_toolPanel)
        m_toolPanel->raise();
    if (m_toolbox)
        m_toolbox->raise();
    m_feedbackAnimation->setDirection(QAbstractAnimation::Forward);
    m_toast->setFade(0);
    m_feedbackAnimation->start();
}

void TrackpadScreen::_toggleDim()
{
    m_dimmed = !m_dimmed;
    m_surface->setDimmed(m_dimmed);
    // A fade that is still running continues from its current value, so toggling mid-fade does not
    // jump; otherwise it starts from the opposite end.
    const double from = m_barFade->state() == QAbstractAnimation::Running ? m_barFade->currentValue().toDouble()
                                                                           : (m_dimmed ? 1.0 : 0.0);
    m_barFade->stop();
    m_barFade->setStartValue(from);
    m_barFade->setEndValue(m_dimmed ? 0.0 : 1.0);
    m_barFade->start();
    _showFeedback(m_dimmed ? QStringLiteral("Screen Dimmed") : QStringLiteral("Screen On"));
}

// ---- tools ----

void TrackpadScreen::_openToolbox()
{
    // Only one sheet at a time, and none once the screen has closed.
    if (m_toolbox || m_closed)
        return;
    // Picking a tool closes the sheet before the tool panel opens.
    auto pick = [this](TWTool tool) {
        closeToolbox();
        openTool(tool);
    };
    auto dismiss = [this] { closeToolbox(); };
    auto *sheet = new ToolboxSheet(pick);
    connect(sheet, &ToolboxSheet::dismissed, this, dismiss);
    m_toolbox = sheet;
    sheet->setParent(this);
    sheet->setGeometry(rect());
    sheet->show();
    sheet->raise();
}

void TrackpadScreen::closeToolbox()
{
    if (QWidget *sheet = m_toolbox) {
        m_toolbox = nullptr;
        sheet->hide();
        sheet->deleteLater(); // the pick may come from inside the sheet
    }
}

void TrackpadScreen::openTool(TWTool tool)
{
    if (m_closed)
        return;
    // A new tool replaces any open panel, which is hidden now and deleted later.
    if (m_toolPanel) {
        m_toolPanel->hide();
        m_toolPanel->deleteLater();
        m_toolPanel = nullptr;
    }
    // The close callback holds a QPointer, so it does nothing once the screen is gone.
    auto close = [self = QPointer<TrackpadScreen>(this)] {
        if (self)
            self->_closeTool();
    };
    // A set factory takes precedence over makeToolPanel; a null panel returns without marking any
    // tool active.
    QWidget *panel = m_toolPanelFactory ? m_toolPanelFactory(tool, m_connection, close)
                                        : makeToolPanel(tool, m_connection, close);
    if (!panel)
        return;
    m_activeTool = tool;
    m_engine->setToolOpen(true);
    m_toolPanel = panel;
    panel->setParent(this);
    // Layout runs before show so the panel appears with its computed geometry.
    layoutChildren();
    panel->show();
    panel->raise();
    if (m_toolbox)
        m_toolbox->raise();
}

void TrackpadScreen::_closeTool()
{
    m_activeTool.reset();
    m_engine->setToolOpen(false);
    if (QWidget *panel = m_toolPanel) {
        m_toolPanel = nullptr;
        panel->hide();
        panel->deleteLater(); // called from the panel's own close button
    }
}

// ---- leaving ----

void TrackpadScreen::_leave()
{
    // m_leaving turns repeat calls, from back presses or connection changes, into no-ops.
    if (m_leaving)
        return;
    m_leaving = true;
    // The click the user already made, or the button they hold, must not be lost.
    m_engine->releaseForLeave();
    // Failures here are the platform's own; leaving goes on regardless.
    PhonePlatform::instance().setImmersive(false);
    // closed is emitted once, after leaveSettleMs; the m_closed check keeps a late timer from
    // emitting it twice.
    m_clock->singleShot(leaveSettleMs, this, [this] {
        if (m_closed)
            return;
        m_closed = true;
        emit closed();
    });
}

void TrackpadScreen::_onConnectionChanged()
{
    // Connection changes are ignored once leaving has begun.
    if (m_leaving || m_closed)
        return;
    if (m_connection.state() != ConnectionState::connected)
        _leave();
}

} // namespace tw
