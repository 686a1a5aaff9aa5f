/*
 * Shows a bottom sheet over a host widget: it dims the whole host and slides up a panel listing
 * setup steps that come from a platform check. Options supply the texts, the check coroutine, the
 * link opener and onReady, and platformOptions picks the Mac or Linux set at compile time. present
 * places and shows the sheet and starts a check. Each result replaces the content, and redraw
 * rebuilds the step cards, footer and re-check controls; a complete result also calls onReady. An
 * event filter keeps the panel fitted to the host and turns drags on the handle into height
 * changes. close hides the sheet, emits closed once and deletes it later, which
 * showMacAudioSetupSheet waits for.
 */
#include "ui/desktop/audio_setup_sheet.h"

#include "core/clock.h"
#include "ui/widgets/card.h"
#include "ui/widgets/snack_bar.h"
#include "ui/widgets/sound_icons.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/theme.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <qcoro/qcorosignal.h>

namespace tw {

namespace {

// This green marks done steps: the badge, the check icons, the done line and the complete footer
// icon.
const QColor kDoneGreen = palette::green;

// Labels built here can be selected with the mouse, so users can copy instructions straight from
// the sheet.
QLabel *textLabel(const QString &text, int px, const QColor &color, bool bold = false)
{
    QLabel *label = cardText(text, px, color, bold);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

// A fixed square pixmap on a transparent background, so the icon takes on the card colour behind
// it.
QLabel *iconLabel(SoundIcon icon, const QColor &color, int size)
{
    auto *label = new QLabel;
    label->setPixmap(soundIconPixmap(icon, color, size));
    label->setFixedSize(size, size);
    label->setStyleSheet(QStringLiteral("background: transparent;"));
    return label;
}

} // namespace

// --- options -------------------------------------------------------------------

AudioSetupSheet::Options AudioSetupSheet::macOptions(MacSetupHelper helper, std::function<void()> onReady,
                                                     SetupAddresses addresses)
{
    // The check lambda captures the helper and addresses by value, so the options stay usable
    // after this returns. Each call runs a fresh check and turns the status into sheet content.
    Options o;
    o.loadingText = QStringLiteral("Checking your Mac…");
    o.intro = QStringLiteral("To stream your Mac’s audio to your phone, Tarnwick needs two free helpers installed "
                             "once. This takes about 2 minutes.");
    o.check = [helper, addresses]() -> QCoro::Task<SetupSheetContent> {
        const MacSetupStatus status = co_await helper.check();
        co_return macSheetContent(status, addresses);
    };
    // Link buttons pass their action to openAction with these same addresses, so "About BlackHole"
    // opens the configured page.
    o.open = [addresses](const QString &action) { return openAction(action, addresses); };
    o.onReady = std::move(onReady);
    return o;
}

// Linux content carries no links, so this opener is not reached from the sheet's own steps.
AudioSetupSheet::Options AudioSetupSheet::linuxOptions(LinuxSetupHelper helper, std::function<void()> onReady)
{
    Options o;
    o.loadingText = QStringLiteral("Checking your desktop…");
    o.intro = QStringLiteral("To stream your desktop's audio to your phone, Tarnwick needs FFmpeg and a sound "
                             "server with a monitor source. Most desktops have both already.");
    o.check = [helper]() -> QCoro::Task<SetupSheetContent> {
        const LinuxSetupStatus status = co_await helper.check();
        co_return linuxSheetContent(status);
    };
    o.open = [](const QString &action) { return openAction(action); };
    o.onReady = std::move(onReady);
    return o;
}

// Chosen at compile time: macOS builds get the Mac steps and every other build gets the Linux
// ones.
AudioSetupSheet::Options AudioSetupSheet::platformOptions(std::function<void()> onReady)
{
#ifdef Q_OS_MACOS
    return macOptions(MacSetupHelper{}, std::move(onReady));
#else
    return linuxOptions(LinuxSetupHelper{}, std::move(onReady));
#endif
}

// Maps each known action to a launch. Terminal and Audio MIDI Setup start through the open command
// with their app paths, Sound settings opens through a system-settings URL, and the BlackHole page
// opens from the addresses. Any other action returns false, and runLink turns false into a failure
// snack.
bool AudioSetupSheet::openAction(const QString &action, const SetupAddresses &addresses)
{
    if (action == setup_action::terminal)
        return QProcess::startDetached(QStringLiteral("open"),
                                       {QStringLiteral("/System/Applications/Utilities/Terminal.app")});
    if (action == setup_action::audioMidiSetup)
        return QProcess::startDetached(QStringLiteral("open"),
                                       {QStringLiteral("/System/Applications/Utilities/Audio MIDI Setup.app")});
    if (action == setup_action::soundSettings)
        return QDesktopServices::openUrl(
            QUrl(QStringLiteral("x-apple.systempreferences:com.apple.Sound-Settings.extension")));
    if (action == setup_action::aboutBlackHole)
        return QDesktopServices::openUrl(QUrl(addresses.blackHolePage));
    return false;
}

// --- the sheet -------------------------------------------------------------------

AudioSetupSheet::AudioSetupSheet(QWidget *host, Options options)
    : QWidget(host), m_host(host), m_options(std::move(options))
{
    setObjectName(QStringLiteral("audioSetupSheet"));
    // The dimmed backdrop is painted by paintEvent rather than by a styled background.
    setAttribute(Qt::WA_StyledBackground, false);

    // The panel has no layout parent; place() positions it by hand at the bottom, using the height
    // fraction.
    m_panel = new QFrame(this);
    m_panel->setObjectName(QStringLiteral("sheetPanel"));
    m_panel->setStyleSheet(QStringLiteral("QFrame#sheetPanel { background: white; border-top-left-radius: 20px; "
                                          "border-top-right-radius: 20px; }"));
    auto *column = new QVBoxLayout(m_panel);
    column->setContentsMargins(20, 8, 20, 12);
    column->setSpacing(10);

    // Events on the handle go through eventFilter, which turns vertical drags into height changes.
    m_handle = new QWidget;
    m_handle->setObjectName(QStringLiteral("dragHandle"));
    m_handle->setFixedHeight(20);
    m_handle->setCursor(Qt::SizeVerCursor);
    m_handle->installEventFilter(this);
    auto *handleRow = new QHBoxLayout(m_handle);
    handleRow->setContentsMargins(0, 6, 0, 6);
    auto *grip = new QFrame;
    grip->setFixedSize(40, 5);
    grip->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(palette::border.darker(115).name()));
    handleRow->addWidget(grip, 0, Qt::AlignCenter);
    column->addWidget(m_handle);

    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(iconLabel(SoundIcon::speakerLoud, palette::cyan, 26));
    auto *title = textLabel(QStringLiteral("One-time audio setup"), 19, palette::text, true);
    title->setObjectName(QStringLiteral("sheetTitle"));
    titleRow->addWidget(title, 1);
    auto *closeButton = new QToolButton;
    closeButton->setObjectName(QStringLiteral("closeButton"));
    closeButton->setToolTip(QStringLiteral("Close"));
    closeButton->setIcon(soundIcon(SoundIcon::close, palette::muted, 20));
    closeButton->setAutoRaise(true);
    connect(closeButton, &QToolButton::clicked, this, &AudioSetupSheet::close);
    titleRow->addWidget(closeButton);
    column->addLayout(titleRow);

    // The spinner row is shown only while m_loading is set, that is, until the first check result
    // arrives.
    m_loadingRow = new QWidget;
    m_loadingRow->setObjectName(QStringLiteral("loadingRow"));
    auto *loading = new QVBoxLayout(m_loadingRow);
    loading->setContentsMargins(0, 40, 0, 40);
    loading->addStretch(1);
    auto *spinner = new Spinner(32, m_options.clock);
    spinner->setColor(palette::cyan);
    loading->addWidget(spinner, 0, Qt::AlignCenter);
    auto *loadingText = textLabel(m_options.loadingText, 14, palette::muted);
    loadingText->setAlignment(Qt::AlignCenter);
    loading->addWidget(loadingText);
    loading->addStretch(2);
    column->addWidget(m_loadingRow);

    // Holds the step list that redraw rebuilds. The content resizes to the area's width, and
    // horizontal scrolling is off.
    m_scroll = new QScrollArea;
    m_scroll->setObjectName(QStringLiteral("stepsScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: white; }"));
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("stepsList"));
    list->setStyleSheet(QStringLiteral("QWidget#stepsList { background: white; }"));
    m_steps = new QVBoxLayout(list);
    m_steps->setContentsMargins(0, 0, 6, 0);
    m_steps->setSpacing(12);
    m_scroll->setWidget(list);
    column->addWidget(m_scroll, 1);

    // The footer stays hidden until there is content to summarise.
    m_footer = new QFrame;
    m_footer->setObjectName(QStringLiteral("footer"));
    m_footer->setStyleSheet(QStringLiteral("QFrame#footer { background: %1; border-radius: 12px; }")
                                .arg(palette::page.name()));
    auto *footerRow = new QHBoxLayout(m_footer);
    footerRow->setContentsMargins(12, 10, 12, 10);
    m_footerIcon = new QLabel;
    m_footerIcon->setFixedSize(22, 22);
    footerRow->addWidget(m_footerIcon, 0, Qt::AlignTop);
    m_footerText = textLabel(QString(), 13, palette::text);
    m_footerText->setObjectName(QStringLiteral("footerText"));
    footerRow->addWidget(m_footerText, 1);
    // While a re-check runs, redraw swaps this button for the small spinner next to it.
    m_recheck = new QPushButton(QStringLiteral("Re-check"));
    m_recheck->setObjectName(QStringLiteral("recheckButton"));
    m_recheck->setCursor(Qt::PointingHandCursor);
    connect(m_recheck, &QPushButton::clicked, this, [this] { _manualRecheck(); });
    footerRow->addWidget(m_recheck);
    m_recheckSpinner = new Spinner(18, m_options.clock);
    m_recheckSpinner->setObjectName(QStringLiteral("recheckSpinner"));
    m_recheckSpinner->setColor(palette::cyan);
    footerRow->addWidget(m_recheckSpinner);
    column->addWidget(m_footer);

    // The snack bar reports copied commands and links that could not be opened.
    m_snack = new SnackBar(this, m_options.clock);
    // Watching the host lets the sheet follow its resizes. The sheet stays hidden until present,
    // and redraw applies the starting visibility of every part.
    host->installEventFilter(this);
    hide();
    redraw();
}

AudioSetupSheet::~AudioSetupSheet() = default;

// place comes before show so the first frame already covers the host, and raise puts the sheet
// above its siblings. Only then does the check start.
void AudioSetupSheet::present()
{
    place();
    show();
    raise();
    setFocus();
    _refresh();
}

// m_closed makes closing happen only once: the close button, a backdrop tap or a repeat call emit
// closed a single time. deleteLater waits until the event loop gets control again, so the handler
// that called close finishes first.
void AudioSetupSheet::close()
{
    if (m_closed)
        return;
    m_closed = true;
    hide();
    emit closed();
    deleteLater();
}

// Clamps the fraction to the allowed range and moves the panel at once, so a drag past either
// limit stops there.
void AudioSetupSheet::setHeightFraction(double fraction)
{
    m_fraction = qBound(minFraction, fraction, maxFraction);
    place();
}

// The sheet covers the whole host, and the panel takes the bottom h pixels. For example, a host
// 800 high with fraction 0.6 gives h = 480, so the panel starts at y = 320.
void AudioSetupSheet::place()
{
    setGeometry(m_host->rect());
    const int h = int(m_host->height() * m_fraction);
    m_panel->setGeometry(0, m_host->height() - h, m_host->width(), h);
}

// The sheet can be deleted or closed while the check is pending. The QPointer catches deletion,
// and m_closed catches a sheet that is closed but not yet deleted. A result ends both loading and
// re-checking. onReady runs after every complete result, including re-checks, and after the
// redraw.
QCoro::Task<> AudioSetupSheet::_refresh()
{
    QPointer<AudioSetupSheet> self(this);
    const SetupSheetContent content = co_await m_options.check();
    if (!self || m_closed)
        co_return; // closed meanwhile: the result goes nowhere
    m_content = content;
    m_loading = false;
    m_rechecking = false;
    redraw();
    if (content.complete && m_options.onReady)
        m_options.onReady();
}

// Clicks are ignored while a re-check is running or after close. The flag is set and the view
// redrawn before the await, so the spinner replaces the button at once.
QCoro::Task<> AudioSetupSheet::_manualRecheck()
{
    if (m_rechecking || m_closed)
        co_return;
    m_rechecking = true;
    redraw();
    co_await _refresh();
}

// The loading row and the step list are shown in turn, the footer appears once content exists, and
// the button and spinner follow the re-checking flag.
void AudioSetupSheet::redraw()
{
    m_loadingRow->setVisible(m_loading);
    m_scroll->setVisible(!m_loading);
    m_footer->setVisible(m_content.has_value());
    m_recheck->setVisible(!m_rechecking);
    m_recheckSpinner->setVisible(m_rechecking);
    m_recheck->setEnabled(!m_rechecking);

    // Empties the list completely, including the trailing stretch. Widgets go through deleteLater
    // rather than delete, so none is destroyed while one of its events is still being handled.
    while (QLayoutItem *item = m_steps->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    // While loading, the list stays empty behind the spinner row. Afterwards it shows the intro,
    // then one card per step, then a stretch that keeps the cards at the top.
    if (!m_loading) {
        auto *intro = textLabel(m_options.intro, 14, palette::muted);
        intro->setObjectName(QStringLiteral("intro"));
        m_steps->addWidget(intro);
        if (m_content)
            for (const SetupStep &step : m_content->steps)
                m_steps->addWidget(buildStepCard(step));
        m_steps->addStretch(1);
    }
    // The footer shows a green check when complete and an amber info icon otherwise. Without
    // content, the footer keeps whatever it last showed and stays hidden.
    if (m_content) {
        m_footerIcon->setPixmap(m_content->complete ? soundIconPixmap(SoundIcon::check, kDoneGreen, 22)
                                                    : soundIconPixmap(SoundIcon::info, palette::amber, 22));
        m_footerText->setText(m_content->footerText);
    }
    emit redrawn();
}

QWidget *AudioSetupSheet::buildStepCard(const SetupStep &step)
{
    const bool done = step.status == _StepStatus::done;
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("step%1").arg(step.number));
    card->setProperty("done", done);
    card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 14px; }")
                            .arg(card->objectName(), done ? QStringLiteral("#F1FAF4") : QStringLiteral("white"),
                                 done ? QStringLiteral("#CBE8D5") : palette::border.name()));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(12);

    auto *badge = new QLabel;
    badge->setObjectName(QStringLiteral("badge"));
    badge->setFixedSize(28, 28);
    badge->setAlignment(Qt::AlignCenter);
    if (done) {
        badge->setPixmap(soundIconPixmap(SoundIcon::check, Qt::white, 18));
        badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 14px;").arg(kDoneGreen.name()));
    } else {
        badge->setText(QString::number(step.number));
        badge->setStyleSheet(QStringLiteral("background: %1; color: white; border-radius: 14px; font-weight: 600;")
                                 .arg(palette::cyan.name()));
    }
    row->addWidget(badge, 0, Qt::AlignTop);

    auto *col = new QVBoxLayout;
    col->setSpacing(6);
    auto *title = textLabel(step.title, 15, done ? palette::muted : palette::text, true);
    title->setObjectName(QStringLiteral("stepTitle"));
    if (done) {
        QFont f = title->font();
        f.setStrikeOut(true);
        title->setFont(f);
    }
    col->addWidget(title);
    col->addWidget(textLabel(step.description, 13, palette::muted));
    if (done) {
        auto *doneRow = new QHBoxLayout;
        doneRow->addWidget(iconLabel(SoundIcon::check, kDoneGreen, 18));
        auto *line = textLabel(step.doneLine, 13, kDoneGreen, true);
        line->setObjectName(QStringLiteral("doneLine"));
        doneRow->addWidget(line, 1);
        col->addLayout(doneRow);
    } else {
        auto *body = new QWidget;
        body->setObjectName(QStringLiteral("stepBody"));
        auto *b = new QVBoxLayout(body);
        b->setContentsMargins(0, 4, 0, 0);
        b->setSpacing(8);
        auto *text = textLabel(step.bodyText, 13, palette::text);
        text->setObjectName(QStringLiteral("bodyText"));
        b->addWidget(text);
        if (!step.command.isEmpty())
            b->addWidget(buildCodeBlock(step.command));
        if (!step.links.isEmpty())
            b->addWidget(buildLinkRow(step.links));
        if (!step.hint.isEmpty()) {
            auto *hint = textLabel(step.hint, 12, palette::amber);
            hint->setObjectName(QStringLiteral("hint"));
            b->addWidget(hint);
        }
        col->addWidget(body);
    }
    row->addLayout(col, 1);
    return card;
}

// Builds a dark box with the command in monospace inside a scroll area that only scrolls sideways,
// plus a copy button for the exact command text.
QWidget *AudioSetupSheet::buildCodeBlock(const QString &command)
{
    auto *block = new QFrame;
    block->setObjectName(QStringLiteral("codeBlock"));
    block->setStyleSheet(QStringLiteral("QFrame#codeBlock { background: #1E2430; border-radius: 8px; }"));
    auto *row = new QHBoxLayout(block);
    row->setContentsMargins(10, 6, 4, 6);
    auto *scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
        "QScrollBar:horizontal { height: 4px; background: transparent; margin: 0; border: none; }"
        "QScrollBar::handle:horizontal { background: rgba(255,255,255,90); border-radius: 2px; min-width: 24px; }"
        "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; border: none; }"
        "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: transparent; }"));
    auto *code = new QLabel(command);
    code->setObjectName(QStringLiteral("command"));
    // Menlo is asked for first, and the Monospace hint lets Qt fall back to another fixed-width
    // font where Menlo is missing.
    QFont mono(QStringLiteral("Menlo"));
    mono.setStyleHint(QFont::Monospace);
    mono.setPixelSize(12);
    code->setFont(mono);
    code->setStyleSheet(QStringLiteral("color: #E6EDF3; background: transparent;"));
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scroll->setWidget(code);
    // The height is the label's height plus 10 pixels, which leaves room for the 4-pixel scroll
    // bar beneath the text without any vertical scrolling.
    scroll->setFixedHeight(code->sizeHint().height() + 10);
    // A long command starts scrolled to its end, where it differs.
    connect(scroll->horizontalScrollBar(), &QScrollBar::rangeChanged, scroll,
            [bar = scroll->horizontalScrollBar()](int, int max) { bar->setValue(max); });
    row->addWidget(scroll, 1);
    auto *copy = new QToolButton;
    copy->setObjectName(QStringLiteral("copyButton"));
    copy->setToolTip(QStringLiteral("Copy to clipboard"));
    copy->setIcon(soundIcon(SoundIcon::copy, QColor(0xE6, 0xED, 0xF3), 18));
    copy->setAutoRaise(true);
    // The command is captured by value, so the button copies the text it was built with even after
    // the content is replaced.
    connect(copy, &QToolButton::clicked, this, [this, command] { copyCommand(command); });
    row->addWidget(copy, 0, Qt::AlignVCenter);
    return block;
}

// Each button is named link:<action> and shows a terminal icon for the terminal action and a link
// icon otherwise. The action string is captured by value for runLink.
QWidget *AudioSetupSheet::buildLinkRow(const QList<SetupLink> &links)
{
    auto *rowWidget = new QWidget;
    auto *row = new QHBoxLayout(rowWidget);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    for (const SetupLink &link : links) {
        auto *button = new QToolButton;
        button->setObjectName(QStringLiteral("link:") + link.action);
        button->setText(link.label);
        button->setIcon(soundIcon(link.action == setup_action::terminal ? SoundIcon::terminal : SoundIcon::link, palette::teal, 16));
        button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        button->setAutoRaise(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QToolButton { color: %1; font-size: 13px; font-weight: 600; }")
                                  .arg(palette::teal.name()));
        connect(button, &QToolButton::clicked, this, [this, action = link.action] { runLink(action); });
        row->addWidget(button);
    }
    row->addStretch(1);
    return rowWidget;
}

void AudioSetupSheet::copyCommand(const QString &command)
{
    QGuiApplication::clipboard()->setText(command);
    // Any message still showing is hidden before the new confirmation appears.
    m_snack->hide();
    m_snack->showMessage(QStringLiteral("Copied: ") + command, palette::teal, SnackBar::displayMs);
}

// A failure snack appears when there is no opener or it returns false, for example for an unknown
// action or a launch that could not start.
void AudioSetupSheet::runLink(const QString &action)
{
    if (!m_options.open || !m_options.open(action))
        m_snack->showMessage(QStringLiteral("Could not open it automatically — please open it manually."),
                             palette::red, failureSnackMs);
}

// Host resizes re-place the sheet only while it is visible. Handle events are all consumed. A
// press records the pointer's global y and the current fraction, and a release clears the start to
// -1, so moves without a press change nothing. Dragging up grows the panel: on an 800-pixel host,
// starting at 0.6 and moving up 80 pixels gives 0.6 + 80/800 = 0.7. The height check keeps the
// division away from zero.
bool AudioSetupSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_host && event->type() == QEvent::Resize && isVisible())
        place();
    if (watched == m_handle) {
        auto *mouse = static_cast<QMouseEvent *>(event);
        switch (event->type()) {
        case QEvent::MouseButtonPress:
            m_dragStartY = mouse->globalPosition().toPoint().y();
            m_dragStartFraction = m_fraction;
            return true;
        case QEvent::MouseMove:
            if (m_dragStartY >= 0 && m_host->height() > 0)
                setHeightFraction(m_dragStartFraction
                                  + double(m_dragStartY - mouse->globalPosition().toPoint().y()) / m_host->height());
            return true;
        case QEvent::MouseButtonRelease:
            m_dragStartY = -1;
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// Only presses outside the panel close the sheet, so clicks inside the panel never close it from
// here.
void AudioSetupSheet::mousePressEvent(QMouseEvent *event)
{
    // A tap on the dimmed page dismisses the sheet, as modal sheets do.
    if (!m_panel->geometry().contains(event->position().toPoint()))
        close();
}

// Paints translucent black over the whole host area, and the white panel draws on top of it.
void AudioSetupSheet::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(0, 0, 0, 90));
}

// Builds the sheet with the options for the current platform and presents it, then waits for
// closed. The guard skips the wait if the sheet is already gone, so the task finishes instead of
// waiting on a deleted object.
QCoro::Task<> showMacAudioSetupSheet(QWidget *host, std::function<void()> onReady)
{
    auto *sheet = new AudioSetupSheet(host, AudioSetupSheet::platformOptions(std::move(onReady)));
    QPointer<AudioSetupSheet> guard(sheet);
    sheet->present();
    if (guard)
        co_await qCoro(sheet, &AudioSetupSheet::closed);
}

} // namespace tw
