// The server screen's widgets; the behaviour is in server_screen.cpp.
#include "ui/desktop/server_screen.h"

#include "core/product.h"
#include "ui/desktop/remote_control_bar.h"
#include "platform/cursor_service.h"
#include "ui/widgets/card.h"
#include "ui/widgets/icons.h"
#include "ui/widgets/snack_bar.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/status_light.h"
#include "ui/widgets/switch_tile.h"
#include "ui/widgets/theme.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

namespace {

// Cap on the centred content column's width; kMargin is the padding around the whole page.
constexpr int kMaxContentWidth = 520;
constexpr int kMargin = 28;

// Sets the dynamic role property on the new label; an empty name leaves the object name unset.
QLabel *label(const QString &text, const char *role, const QString &name = {})
{
    auto *l = new QLabel(text);
    l->setProperty("role", QString::fromLatin1(role));
    if (!name.isEmpty())
        l->setObjectName(name);
    return l;
}

// Draws at twice the logical size with a device pixel ratio of 2, so logoPixmap(52) is 104×104
// device pixels. A missing asset yields a transparent square rather than a null pixmap.
QPixmap logoPixmap(int size)
{
    const QPixmap source(product::logoAsset);
    QPixmap pm(QSize(size, size) * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!source.isNull())
        p.drawPixmap(QRectF(0, 0, size, size), source, QRectF(source.rect()));
    return pm;
}

// A 26-pixel disc in cyan at 14% opacity with the number in bold teal, drawn at 2× like the logo.
QPixmap numberBadge(int n)
{
    const int size = 26;
    QPixmap pm(QSize(size, size) * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    QColor disc = palette::cyan;
    disc.setAlphaF(0.14f);
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(QRectF(0, 0, size, size));
    QFont f = p.font();
    f.setPixelSize(13);
    f.setBold(true);
    p.setFont(f);
    p.setPen(palette::teal);
    p.drawText(QRectF(0, 0, size, size), Qt::AlignCenter, QString::number(n));
    return pm;
}

// A one-pixel rule in the palette's border colour, drawn through a style sheet background.
QFrame *divider()
{
    auto *line = new QFrame;
    line->setFixedHeight(1);
    line->setStyleSheet(QStringLiteral("background: %1; border: none;").arg(palette::border.name()));
    return line;
}

// A 48×48 icon button whose tooltip also serves as its accessible name.
QToolButton *squareButton(IconKind icon, const QColor &color, const QString &variant, const QString &tooltip,
                          const QString &name)
{
    auto *b = new QToolButton;
    b->setObjectName(name);
    b->setProperty("variant", variant);
    b->setIcon(makeIcon(icon, color, 22));
    b->setIconSize(QSize(22, 22));
    b->setToolTip(tooltip);
    b->setAccessibleName(tooltip);
    b->setFixedSize(48, 48);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// An outlined text button with a teal icon.
QPushButton *outlinedButton(const QString &text, IconKind icon, const QString &name)
{
    auto *b = new QPushButton(text);
    b->setObjectName(name);
    b->setProperty("variant", QStringLiteral("outlined"));
    b->setIcon(makeIcon(icon, palette::teal, 18, 6));
    b->setIconSize(QSize(24, 18));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// The address in large type that gives way to a narrow window: the type
// shrinks (down to a floor) rather than the card growing past the window.
class FittingLabel : public QLabel {
public:
    // The Ignored horizontal policy lets the layout give the label less width than its text needs;
    // fit() then shrinks the type to match instead of the card widening.
    FittingLabel(const QFont &font, int smallestPixels) : m_full(font), m_smallest(smallestPixels)
    {
        setFont(font);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    // The width of the text at the smallest size, with the full font's height, so the row keeps
    // the same height however far the type shrinks.
    QSize minimumSizeHint() const override
    {
        QFont f = m_full;
        f.setPixelSize(m_smallest);
        return {QFontMetrics(f).horizontalAdvance(text()), QFontMetrics(m_full).height()};
    }
    // The preferred width is the text at full size.
    QSize sizeHint() const override
    {
        return {QFontMetrics(m_full).horizontalAdvance(text()), QFontMetrics(m_full).height()};
    }

protected:
    // Each new width refits the type after QLabel has taken the new geometry.
    void resizeEvent(QResizeEvent *event) override
    {
        QLabel::resizeEvent(event);
        fit();
    }
public:
    // Steps down one pixel at a time from the full size until the text fits the contents width,
    // stopping at the floor. With 30 and 16, text that first fits at 24 gets 24; text that never
    // fits ends at 16. Public because a text change alone triggers no resize.
    void fit()
    {
        QFont f = m_full;
        int pixels = m_full.pixelSize();
        while (pixels > m_smallest) {
            f.setPixelSize(pixels);
            if (QFontMetrics(f).horizontalAdvance(text()) <= contentsRect().width())
                break;
            --pixels;
        }
        f.setPixelSize(pixels);
        // Skips setFont when the size has not changed.
        if (f != font())
            setFont(f);
    }

private:
    QFont m_full;
    int m_smallest;
};

} // namespace

// Does nothing if m_ipText is not a FittingLabel. Call it after the address text changes, since
// only resizes refit it by themselves.
void ServerScreen::fitAddress()
{
    if (auto *fitting = dynamic_cast<FittingLabel *>(m_ipText))
        fitting->fit();
}

// Builds the whole widget tree. The order matters: buildOptionsCard builds the trusted phones row,
// and buildAboutCard creates the check button and update slot that buildUpdateRow needs later.
void ServerScreen::buildView()
{
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto *scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("scrollArea"));
    // Resizable with no horizontal scroll bar, so the page always takes the viewport's width and
    // only scrolls vertically.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("page"));
    auto *centre = new QHBoxLayout(page);
    centre->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    auto *column = new QWidget;
    column->setMaximumWidth(kMaxContentWidth);
    // Stretches of 1, 100 and 1 give the column nearly all the width until it reaches
    // kMaxContentWidth; beyond that the two stretches split the rest and keep it centred.
    centre->addStretch(1);
    centre->addWidget(column, 100);
    centre->addStretch(1);
    scroll->setWidget(page);

    auto *stack = new QVBoxLayout(column);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(16);
    stack->addWidget(buildHeader());

    // The spinner row and m_body are stacked one after the other in the same column.
    m_loadingSpinner = new Spinner(40, m_clock);
    m_loadingSpinner->setObjectName(QStringLiteral("loadingSpinner"));
    auto *spinnerRow = new QWidget;
    spinnerRow->setObjectName(QStringLiteral("loadingRow"));
    auto *spinnerLayout = new QVBoxLayout(spinnerRow);
    spinnerLayout->setContentsMargins(0, 80, 0, 80);
    spinnerLayout->addWidget(m_loadingSpinner, 0, Qt::AlignCenter);
    stack->addWidget(spinnerRow);

    m_body = new QWidget;
    m_body->setObjectName(QStringLiteral("body"));
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(16);
    body->addWidget(buildStatusRow());
    // Added without keeping a pointer; this code never touches the bar again.
    body->addWidget(new RemoteControlBar);
    body->addWidget(buildConnectionCard());
    // Empty layouts placed between the cards, so widgets added to them later appear in these
    // positions.
    m_webSlot = new QVBoxLayout;
    m_webSlot->setContentsMargins(0, 0, 0, 0);
    body->addLayout(m_webSlot);
    body->addWidget(buildStatsCard());
    m_audioSlot = new QVBoxLayout;
    m_audioSlot->setContentsMargins(0, 0, 0, 0);
    body->addLayout(m_audioSlot);
    body->addWidget(buildOptionsCard());
    body->addWidget(buildAboutCard());
    body->addWidget(buildControlsRow());
    body->addWidget(buildQuickSetupCard());
    stack->addWidget(m_body);
    // The trailing stretch keeps the cards at the top when the page is taller than its content.
    stack->addStretch(1);

    // Parented to the screen itself rather than placed in the scrolled page.
    m_snack = new SnackBar(this, m_clock);
}

// The stretches above and below the two texts centre them vertically beside the 52-pixel logo.
QWidget *ServerScreen::buildHeader()
{
    auto *header = new QWidget;
    header->setObjectName(QStringLiteral("header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 4);
    row->setSpacing(14);
    auto *logo = new QLabel;
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(logoPixmap(52));
    logo->setFixedSize(52, 52);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addStretch(1);
    texts->addWidget(label(product::name, "h1", QStringLiteral("title")));
    texts->addWidget(label(QStringLiteral("PC Server"), "subtitle", QStringLiteral("subtitle")));
    texts->addStretch(1);
    row->addWidget(logo);
    row->addLayout(texts, 1);
    return header;
}

// The light, title and subtitle are kept as members so the status code, including
// applyApprovalStatus, can rewrite them. The subtitle wraps and can be selected with the mouse.
Card *ServerScreen::buildStatusRow()
{
    auto *card = new Card;
    card->setObjectName(QStringLiteral("statusRow"));
    auto *row = new QHBoxLayout;
    row->setSpacing(14);
    m_statusLight = new StatusLight;
    m_statusLight->setObjectName(QStringLiteral("statusLight"));
    m_statusTitle = label(QString(), "status", QStringLiteral("statusTitle"));
    m_statusSubtitle = label(QString(), "muted", QStringLiteral("statusSubtitle"));
    m_statusSubtitle->setWordWrap(true);
    m_statusSubtitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(m_statusTitle);
    texts->addWidget(m_statusSubtitle);
    row->addWidget(m_statusLight, 0, Qt::AlignVCenter);
    row->addLayout(texts, 1);
    card->column()->addLayout(row);
    return card;
}

Card *ServerScreen::buildConnectionCard()
{
    auto *card = new Card;
    card->setObjectName(QStringLiteral("connectionCard"));
    card->column()->addWidget(label(QStringLiteral("IP address"), "caption", QStringLiteral("ipCaption")));
    auto *row = new QHBoxLayout;
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(30);
    mono.setBold(true);
    // 30-pixel bold monospaced type that may shrink to 16 pixels in a narrow window.
    m_ipText = new FittingLabel(mono, 16);
    m_ipText->setProperty("role", QStringLiteral("ip"));
    m_ipText->setObjectName(QStringLiteral("ipText"));
    m_ipText->setStyleSheet(QStringLiteral("color: %1;").arg(palette::text.name()));
    m_ipText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_copyButton = new QToolButton;
    m_copyButton->setObjectName(QStringLiteral("copyIpButton"));
    m_copyButton->setProperty("variant", QStringLiteral("icon"));
    m_copyButton->setIcon(makeIcon(IconKind::copy, palette::teal, 22));
    m_copyButton->setIconSize(QSize(22, 22));
    // The copy button keeps a fixed 40×40 size; the address label takes all remaining width with
    // stretch 1.
    m_copyButton->setFixedSize(40, 40);
    m_copyButton->setToolTip(QStringLiteral("Copy IP"));
    m_copyButton->setAccessibleName(QStringLiteral("Copy IP"));
    m_copyButton->setCursor(Qt::PointingHandCursor);
    connect(m_copyButton, &QToolButton::clicked, this, &ServerScreen::_copyIP);
    row->addWidget(m_ipText, 1);
    row->addWidget(m_copyButton);
    card->column()->addLayout(row);
    return card;
}

Card *ServerScreen::buildStatsCard()
{
    auto *card = new Card;
    card->setObjectName(QStringLiteral("statsCard"));
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    // Each column gets stretch 1, so the three figures share the card's width equally.
    auto addColumn = [row](const QString &caption, QLabel *value) {
        auto *col = new QVBoxLayout;
        col->setSpacing(4);
        col->addWidget(label(caption, "caption"));
        col->addWidget(value);
        row->addLayout(col, 1);
    };
    m_receivedValue = label(QString(), "value", QStringLiteral("receivedValue"));
    m_sentValue = label(QString(), "value", QStringLiteral("sentValue"));
    m_activityValue = label(QString(), "value", QStringLiteral("activityValue"));
    addColumn(QStringLiteral("Received"), m_receivedValue);
    addColumn(QStringLiteral("Sent"), m_sentValue);
    addColumn(QStringLiteral("Status"), m_activityValue);
    card->column()->addLayout(row);
    return card;
}

Card *ServerScreen::buildOptionsCard()
{
    m_optionsCard = new Card;
    m_optionsCard->setObjectName(QStringLiteral("optionsCard"));
    m_optionsCard->column()->setSpacing(4);
    m_cursorSwitch = new SwitchTile(QStringLiteral("Tarnwick cursor"), QStringLiteral("Replace the cursor while connected"));
    m_cursorSwitch->setObjectName(QStringLiteral("cursorSwitch"));
    // Start-at-login goes through a lambda, while the cursor switch connects straight to its slot.
    m_startAtLoginSwitch =
        new SwitchTile(QStringLiteral("Start with the OS"), QStringLiteral("Launch automatically when you sign in"));
    m_startAtLoginSwitch->setObjectName(QStringLiteral("startAtLoginSwitch"));
    connect(m_cursorSwitch, &SwitchTile::toggleRequested, this, &ServerScreen::onCursorSwitch);
    connect(m_startAtLoginSwitch, &SwitchTile::toggleRequested, this,
            [this](bool on) { onStartAtLoginSwitch(on); });
    m_optionsCard->column()->addWidget(m_cursorSwitch);
    QWidget *cursorDivider = divider();
    m_optionsCard->column()->addWidget(cursorDivider);
    // No switch that cannot do anything (Wayland, no display, no XFixes).
    m_cursorSwitch->setVisible(CursorService::isAvailable());
    // The cursor switch and its divider are shown or hidden together, so no stray rule remains
    // when the switch is hidden.
    cursorDivider->setVisible(CursorService::isAvailable());
    m_optionsCard->column()->addWidget(m_startAtLoginSwitch);
    m_optionsCard->column()->addWidget(divider());
    // Building the trusted phones row also fills its count and list for the first time.
    m_optionsCard->column()->addWidget(buildTrustedPhonesRow());
    return m_optionsCard;
}

Card *ServerScreen::buildAboutCard()
{
    auto *card = new Card;
    card->setObjectName(QStringLiteral("aboutCard"));
    card->column()->setSpacing(6);
    card->column()->addWidget(label(QStringLiteral("About & updates"), "cardTitle", QStringLiteral("aboutTitle")));
    card->column()->addWidget(label(product::versionLine, "muted", QStringLiteral("versionLine")));
    card->column()->addSpacing(6);

    // Created here, before buildUpdateRow wires its click and adds the row to m_updateSlot.
    m_checkUpdatesButton = new UpdateCheckButton(m_clock);
    card->column()->addWidget(m_checkUpdatesButton, 0, Qt::AlignLeft);
    m_updateSlot = new QVBoxLayout;
    m_updateSlot->setContentsMargins(0, 0, 0, 0);
    card->column()->addLayout(m_updateSlot);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    auto *about = outlinedButton(QStringLiteral("About"), IconKind::info, QStringLiteral("aboutButton"));
    auto *help = outlinedButton(QStringLiteral("Help"), IconKind::help, QStringLiteral("helpButton"));
    connect(about, &QPushButton::clicked, this, &ServerScreen::_showAboutDialog);
    connect(help, &QPushButton::clicked, this, &ServerScreen::_showHelpDialog);
    row->addWidget(about);
    row->addWidget(help);
    row->addStretch(1);
    card->column()->addLayout(row);
    return card;
}

QWidget *ServerScreen::buildControlsRow()
{
    auto *controls = new QWidget;
    controls->setObjectName(QStringLiteral("controlsRow"));
    auto *row = new QHBoxLayout(controls);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_startButton = new QPushButton(QStringLiteral("Start Server"));
    m_startButton->setObjectName(QStringLiteral("startButton"));
    m_stopButton = new QPushButton(QStringLiteral("Stop Server"));
    m_stopButton->setObjectName(QStringLiteral("stopButton"));
    // Start and Stop share the filled style, a 48-pixel height and equal stretch, while the two
    // square buttons keep their fixed 48×48 size.
    for (QPushButton *b : {m_startButton, m_stopButton}) {
        b->setProperty("variant", QStringLiteral("filled"));
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumHeight(48);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        row->addWidget(b, 1);
    }
    m_startButton->setIcon(makeIcon(IconKind::power, Qt::white, 18, 8));
    m_startButton->setIconSize(QSize(26, 18));
    m_restartButton = squareButton(IconKind::restart, palette::teal, QStringLiteral("square"),
                                   QStringLiteral("Restart server"), QStringLiteral("restartButton"));
    m_quitButton = squareButton(IconKind::power, palette::red, QStringLiteral("squareDanger"),
                                QStringLiteral("Quit Tarnwick"), QStringLiteral("quitButton"));
    row->addWidget(m_restartButton);
    row->addWidget(m_quitButton);

    // Start, stop and restart go straight to the session; quitting goes through _quitApp instead.
    connect(m_startButton, &QPushButton::clicked, this, [this] { m_session->startServer(); });
    connect(m_stopButton, &QPushButton::clicked, this, [this] { m_session->stopServer(); });
    connect(m_restartButton, &QToolButton::clicked, this, [this] { m_session->restart(); });
    connect(m_quitButton, &QToolButton::clicked, this, &ServerScreen::_quitApp);
    return controls;
}

Card *ServerScreen::buildQuickSetupCard()
{
    auto *card = new Card;
    card->setObjectName(QStringLiteral("quickSetupCard"));
    card->column()->setSpacing(10);
    card->column()->addWidget(label(QStringLiteral("Quick setup"), "cardTitle", QStringLiteral("quickSetupTitle")));
    int n = 0;
    // n counts from 1, so the first line gets badge 1 and the object name quickSetupLine1.
    for (const QString &line : quickSetupLines()) {
        ++n;
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        auto *badge = new QLabel;
        badge->setPixmap(numberBadge(n));
        badge->setFixedSize(26, 26);
        auto *text = label(line, "body", QStringLiteral("quickSetupLine%1").arg(n));
        text->setWordWrap(true);
        row->addWidget(badge, 0, Qt::AlignTop);
        row->addWidget(text, 1);
        card->column()->addLayout(row);
    }
    return card;
}

} // namespace tw
