/*
 * Builds the widgets of the connection screen: a title bar with its status chip and cards for
 * nearby servers, manual connection, recent addresses, speeds, options and help. Each build method
 * creates its widgets and keeps the ones the screen changes later in members. It also connects
 * their signals to the screen's private actions. Settings edits all follow the same order: write
 * m_settings, call _saveSettings, then call redraw. The helpers in the anonymous namespace give
 * labels, cards and link buttons one shared look. rebuildRecent differs from the build methods: it
 * compares the tiles on show with the saved addresses and recreates them only when the two differ.
 */
#include "ui/phone/connection_screen.h"

#include "core/product.h"
#include "ui/phone/connection_cards.h"
#include "ui/widgets/card.h"
#include "ui/widgets/snack_bar.h"
#include "ui/widgets/spinner.h"
#include "ui/widgets/switch_tile.h"
#include "ui/widgets/theme.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

// The connection screen's cards and rows; behaviour is in connection_screen.cpp.
namespace tw {

namespace {

// Makes a label with the given style sheet. The object name is set only when a non-empty name is
// passed, so unnamed labels keep Qt's default empty name.
QLabel *text(const QString &s, const QString &style, const QString &name = {})
{
    auto *l = new QLabel(s);
    // Some of these show texts from the network (the search status): never markup.
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(style);
    if (!name.isEmpty())
        l->setObjectName(name);
    return l;
}

// Between a button's icon and its text.
constexpr int iconGap = 8;

const QString headingStyle = QStringLiteral("color: white; font-size: 17px; font-weight: 700;");
const QString bodyStyle = QStringLiteral("color: #D0D0E0; font-size: 14px;");
const QString smallStyle = QStringLiteral("color: #9A9AB8; font-size: 12px;");

// Each card built below starts here. It gets the phone card colour, an invalid QColor as the
// second colour, a 16 px radius, fixed inner margins and 12 px spacing between rows.
// buildOptionsCard later narrows that spacing to 4.
Card *phoneCard(const QString &name)
{
    auto *card = new Card;
    card->setObjectName(name);
    card->setColors(palette::phoneCard, QColor());
    card->setRadius(16);
    card->column()->setContentsMargins(18, 16, 18, 18);
    card->column()->setSpacing(12);
    return card;
}

// A flat, left-aligned text button with a cyan glyph. The icon size is set to 18 + iconGap = 26 by
// 18 px, so the extra width passed to glyphIcon fits inside the icon box.
QPushButton *linkButton(const QString &label, Glyph glyph, const QString &name)
{
    auto *b = new QPushButton(label);
    b->setObjectName(name);
    b->setProperty("variant", QStringLiteral("text"));
    b->setIcon(glyphIcon(glyph, phoneColors::cyan, 18, iconGap));
    b->setIconSize(QSize(18 + iconGap, 18));
    b->setStyleSheet(QStringLiteral("QPushButton { color: #00B4D8; font-size: 14px; font-weight: 600;"
                                    " background: transparent; border: none; text-align: left; padding: 6px 0; }"));
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

// The button styles of the phone's action row.
const QString raisedStyle = QStringLiteral(
    "QPushButton { background: #D400BB; color: white; border: none; border-radius: 12px;"
    " padding: 14px 32px; font-size: 15px; font-weight: 700; }"
    "QPushButton:pressed { background: #A8009A; }"
    "QPushButton:disabled { background: #3A3A5C; color: #9A9AB8; }");
// Style for the Disconnect button: transparent fill with a red border and text, and a translucent
// red fill while pressed.
const QString outlinedRedStyle = QStringLiteral(
    "QPushButton { background: transparent; color: #EF5350; border: 1px solid #EF5350; border-radius: 12px;"
    " padding: 14px 32px; font-size: 15px; font-weight: 700; }"
    "QPushButton:pressed { background: rgba(239,83,80,40); }");

} // namespace

// ---- building ----

QWidget *ClientSettingsScreen::buildTitleBar()
{
    // A row of fixed 60 px height: logo, title text, then a stretch that pushes the status chip to
    // the right edge. m_chip is kept so the screen can update it later.
    auto *bar = new QWidget;
    bar->setObjectName(QStringLiteral("titleBar"));
    bar->setFixedHeight(60);
    auto *row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(10);
    auto *logo = new QLabel;
    logo->setObjectName(QStringLiteral("titleLogo"));
    // The pixmap is marked as 2x density and scaled to 56 px, so it draws at 56 / 2 = 28 logical
    // px and matches the fixed 28 by 28 label. If the asset fails to load, the label stays an
    // empty 28 px slot.
    QPixmap pm(product::logoAsset);
    if (!pm.isNull()) {
        pm.setDevicePixelRatio(2.0);
        logo->setPixmap(pm.scaled(56, 56, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    logo->setFixedSize(28, 28);
    row->addWidget(logo);
    row->addWidget(text(QStringLiteral("Tarnwick"), QStringLiteral("color: white; font-size: 20px; font-weight: 700;"),
                        QStringLiteral("titleText")));
    row->addStretch(1);
    m_chip = new StatusChip;
    row->addWidget(m_chip);
    return bar;
}

// The card holds, in order, a heading row with a refresh button (calls _refreshDiscovery), the
// connection-lost row, the server grid, the searching block and the manual-connection link. The
// row, grid, searching block and link are kept in members so the screen can show or hide each one.
Card *ClientSettingsScreen::buildNearbyCard()
{
    Card *card = phoneCard(QStringLiteral("nearbyCard"));
    auto *head = new QHBoxLayout;
    head->addWidget(text(QStringLiteral("Nearby Devices"), headingStyle));
    head->addStretch(1);
    auto *refresh = new QToolButton;
    refresh->setObjectName(QStringLiteral("refreshDiscovery"));
    refresh->setToolTip(QStringLiteral("Search again"));
    refresh->setIcon(glyphIcon(Glyph::refresh, phoneColors::cyan, 20));
    refresh->setIconSize(QSize(20, 20));
    refresh->setProperty("variant", QStringLiteral("icon"));
    refresh->setCursor(Qt::PointingHandCursor);
    connect(refresh, &QToolButton::clicked, this, [this] { _refreshDiscovery(); });
    head->addWidget(refresh);
    card->column()->addLayout(head);

    // "Connection lost": shown while in error with an address to go back to.
    m_lostRow = new QWidget;
    m_lostRow->setObjectName(QStringLiteral("connectionLostRow"));
    auto *lost = new QHBoxLayout(m_lostRow);
    lost->setContentsMargins(0, 0, 0, 0);
    lost->addWidget(glyphLabel(Glyph::wifiOff, phoneColors::amber, 20));
    lost->addWidget(text(QStringLiteral("Connection lost"), QStringLiteral("color: #FFC107; font-size: 14px; font-weight: 600;")));
    lost->addStretch(1);
    auto *reconnect = new QPushButton(QStringLiteral("Reconnect"));
    reconnect->setObjectName(QStringLiteral("reconnectButton"));
    reconnect->setStyleSheet(QStringLiteral("QPushButton { color: #00B4D8; background: transparent; border: none;"
                                            " font-size: 14px; font-weight: 700; padding: 4px 8px; }"));
    reconnect->setCursor(Qt::PointingHandCursor);
    // m_lostAddress is read when the button is clicked, not when it is built, so Reconnect goes to
    // whatever address the screen last stored there.
    connect(reconnect, &QPushButton::clicked, this, [this] { _connectToServer(m_lostAddress); });
    lost->addWidget(reconnect);
    // Starts hidden with a maximum height of 0. Calling setVisible alone would leave the row zero
    // pixels tall, so showing it also needs that limit raised.
    m_lostRow->setMaximumHeight(0);
    m_lostRow->setVisible(false);
    card->column()->addWidget(m_lostRow);

    // The grid runs on the same m_clock as the spinners. A tap passes the tapped server's address
    // straight to _connectToServer.
    m_grid = new ServerGrid(m_clock);
    connect(m_grid, &ServerGrid::serverTapped, this, [this](const QString &address) { _connectToServer(address); });
    card->column()->addWidget(m_grid);

    m_searching = new QWidget;
    m_searching->setObjectName(QStringLiteral("searchingBlock"));
    // The block keeps a fixed 84 px height however long the sweep text is. The stretches above and
    // below centre the spinner row and the status line within it.
    m_searching->setFixedHeight(84);
    auto *searching = new QVBoxLayout(m_searching);
    searching->setContentsMargins(0, 0, 0, 0);
    searching->setSpacing(6);
    searching->addStretch(1);
    auto *searchingRow = new QHBoxLayout;
    searchingRow->addStretch(1);
    auto *spinner = new Spinner(16, m_clock);
    spinner->setColor(phoneColors::cyan);
    spinner->setStrokeWidth(2);
    searchingRow->addWidget(spinner);
    searchingRow->addWidget(text(QStringLiteral("Searching for TW server..."), bodyStyle, QStringLiteral("searchingText")));
    searchingRow->addStretch(1);
    searching->addLayout(searchingRow);
    // m_sweep starts empty and word-wraps. It is the label that shows the search status, which is
    // why text() forces plain text.
    m_sweep = text(QString(), smallStyle, QStringLiteral("sweepStatus"));
    m_sweep->setAlignment(Qt::AlignCenter);
    m_sweep->setWordWrap(true);
    searching->addWidget(m_sweep);
    searching->addStretch(1);
    card->column()->addWidget(m_searching);

    auto *manual = linkButton(manualLinkText, Glyph::edit, QStringLiteral("manualLink"));
    connect(manual, &QPushButton::clicked, this, [this] { _showManualCard(); });
    m_manualLink = manual;
    card->column()->addWidget(manual);
    return card;
}

Card *ClientSettingsScreen::buildManualCard()
{
    // The card holds the address field, three stacked action buttons and the trackpad link. All
    // three buttons are added to the card, so which one is on show is up to whatever sets their
    // visibility.
    m_manualCard = phoneCard(QStringLiteral("manualCard"));
    m_manualCard->column()->addWidget(text(QStringLiteral("Manual Connection"), headingStyle));
    m_manualCard->column()->addWidget(text(QStringLiteral("PC IP Address"), smallStyle, QStringLiteral("addressLabel")));
    m_address = new QLineEdit;
    m_address->setObjectName(QStringLiteral("addressField"));
    m_address->setPlaceholderText(QStringLiteral("192.168.1.xxx"));
    // Digits and dots only: anything else typed is refused.
    m_address->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9.]*")), m_address));
    m_address->setInputMethodHints(Qt::ImhPreferNumbers);
    m_address->setStyleSheet(QStringLiteral(
        "QLineEdit { background: #25253C; color: white; border: 1px solid #3A3A5C; border-radius: 12px;"
        " padding: 12px 14px; font-size: 16px; }"
        "QLineEdit:focus { border: 2px solid #00B4D8; }"
        "QLineEdit:disabled { color: #7A7A98; }"));
    // Pressing Enter calls _connect only while the state is not connected. A click on the Connect
    // button calls _connect unconditionally.
    connect(m_address, &QLineEdit::returnPressed, this, [this] {
        if (m_connection->state() != ConnectionState::connected)
            _connect();
    });
    m_manualCard->column()->addWidget(m_address);

    m_connectButton = new QPushButton(QStringLiteral("Connect to Server"));
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    m_connectButton->setIcon(glyphIcon(Glyph::link, Qt::white, 18, iconGap));
    m_connectButton->setIconSize(QSize(18 + iconGap, 18));
    m_connectButton->setStyleSheet(raisedStyle);
    connect(m_connectButton, &QPushButton::clicked, this, [this] { _connect(); });
    m_disconnectButton = new QPushButton(QStringLiteral("Disconnect"));
    m_disconnectButton->setObjectName(QStringLiteral("disconnectButton"));
    m_disconnectButton->setIcon(glyphIcon(Glyph::unlink, phoneColors::red, 18, iconGap));
    m_disconnectButton->setIconSize(QSize(18 + iconGap, 18));
    m_disconnectButton->setStyleSheet(outlinedRedStyle);
    connect(m_disconnectButton, &QPushButton::clicked, this, [this] { _disconnect(); });
    m_connectingButton = new QPushButton(QStringLiteral("Connecting..."));
    m_connectingButton->setObjectName(QStringLiteral("connectingButton"));
    m_connectingButton->setEnabled(false);
    m_connectingButton->setStyleSheet(raisedStyle);
    auto *busy = new QHBoxLayout(m_connectingButton);
    busy->setContentsMargins(18, 0, 0, 0);
    auto *spinner = new Spinner(16, m_clock);
    spinner->setColor(QColor(0x9A, 0x9A, 0xB8));
    spinner->setStrokeWidth(2);
    busy->addWidget(spinner, 0, Qt::AlignVCenter);
    busy->addStretch(1);
    // All three buttons get the pointer cursor and a 50 px minimum height. They are added under
    // the field in this order: connect, disconnect, connecting.
    for (QPushButton *b : {m_connectButton, m_disconnectButton, m_connectingButton}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setMinimumHeight(50);
        m_manualCard->column()->addWidget(b);
    }
    m_openTrackpad = new QPushButton(QStringLiteral("Open Trackpad →"));
    m_openTrackpad->setObjectName(QStringLiteral("openTrackpad"));
    m_openTrackpad->setStyleSheet(QStringLiteral("QPushButton { color: #00B4D8; background: transparent; border: none;"
                                                 " font-size: 14px; font-weight: 700; padding: 6px; }"));
    m_openTrackpad->setCursor(Qt::PointingHandCursor);
    connect(m_openTrackpad, &QPushButton::clicked, this, [this] { _openTrackpad(); });
    m_manualCard->column()->addWidget(m_openTrackpad, 0, Qt::AlignHCenter);
    // The whole manual card starts hidden.
    m_manualCard->setVisible(false);
    return m_manualCard;
}

Card *ClientSettingsScreen::buildRecentCard()
{
    // m_recentList starts as an empty layout. rebuildRecent fills it and hides the card while no
    // addresses are saved.
    m_recentCard = phoneCard(QStringLiteral("recentCard"));
    m_recentCard->column()->addWidget(text(QStringLiteral("Recent Connections"), headingStyle));
    m_recentList = new QVBoxLayout;
    m_recentList->setSpacing(8);
    m_recentCard->column()->addLayout(m_recentList);
    return m_recentCard;
}

// The created slider and value label are handed back through the two out-pointers, so the caller's
// members are set by the time this returns. The range is in tenths: minimum 3 and maximum 40 cover
// 0.3 to 4.0.
Card *ClientSettingsScreen::buildSpeedCard(const QString &objectName, const QString &heading, int minimum, int maximum,
                                           QSlider **slider, QLabel **word)
{
    Card *card = phoneCard(objectName);
    auto *head = new QHBoxLayout;
    head->addWidget(text(heading, headingStyle));
    head->addStretch(1);
    *word = text(QString(), QStringLiteral("color: #00B4D8; font-size: 14px; font-weight: 700;"),
                 objectName + QStringLiteral("Word"));
    head->addWidget(*word);
    card->column()->addLayout(head);
    // Tenths: 0.3 to 4.0 is 3 to 40, one step per tenth.
    *slider = new QSlider(Qt::Horizontal);
    (*slider)->setObjectName(objectName + QStringLiteral("Slider"));
    (*slider)->setRange(minimum, maximum);
    (*slider)->setSingleStep(1);
    (*slider)->setPageStep(1);
    (*slider)->setMinimumHeight(32);
    card->column()->addWidget(*slider);
    auto *ends = new QHBoxLayout;
    ends->addWidget(text(QStringLiteral("Slow"), smallStyle));
    ends->addStretch(1);
    ends->addWidget(text(QStringLiteral("Fast"), smallStyle));
    card->column()->addLayout(ends);
    // Which setting the slider writes is decided by comparing the out-pointer with &m_mouseSlider.
    // A call passing &m_mouseSlider drives mouseSpeed; any other pointer drives scrollSpeed.
    const bool mouse = slider == &m_mouseSlider;
    // Each change stores tenths / 10.0 (a slider at 25 gives 2.5), then saves and redraws.
    connect(*slider, &QSlider::valueChanged, this, [this, mouse](int tenths) {
        (mouse ? m_settings.mouseSpeed : m_settings.scrollSpeed) = tenths / 10.0;
        _saveSettings();
        redraw();
    });
    return card;
}

Card *ClientSettingsScreen::buildOptionsCard()
{
    Card *card = phoneCard(QStringLiteral("optionsCard"));
    // Tighter than the 12 px from phoneCard, since each switch tile already carries its own
    // height.
    card->column()->setSpacing(4);
    m_invertSwitch = new SwitchTile(QStringLiteral("Invert Scroll"), QStringLiteral("Reverse two-finger scroll direction"));
    m_invertSwitch->setObjectName(QStringLiteral("invertScrollSwitch"));
    m_trailSwitch = new SwitchTile(QStringLiteral("Touch Trail"), QStringLiteral("Show finger trace on trackpad screen"));
    m_trailSwitch->setObjectName(QStringLiteral("touchTrailSwitch"));
    for (SwitchTile *s : {m_invertSwitch, m_trailSwitch}) {
        s->toggle()->setScheme(schemeFromSeed(true));
        card->column()->addWidget(s);
    }
    // The handlers only write m_settings, save and call redraw. The tile's shown state is not set
    // here.
    connect(m_invertSwitch, &SwitchTile::toggleRequested, this, [this](bool on) {
        m_settings.invertScroll = on;
        _saveSettings();
        redraw();
    });
    connect(m_trailSwitch, &SwitchTile::toggleRequested, this, [this](bool on) {
        m_settings.showTrail = on;
        _saveSettings();
        redraw();
    });
    return card;
}

Card *ClientSettingsScreen::buildHelpCard()
{
    // Numbered step rows, the first with a copy button, then a 1 px divider and four gesture
    // hints.
    Card *card = phoneCard(QStringLiteral("helpCard"));
    auto *head = new QHBoxLayout;
    head->setSpacing(8);
    head->addWidget(glyphLabel(Glyph::info, phoneColors::cyan, 20));
    head->addWidget(text(QStringLiteral("How to use"), headingStyle));
    head->addStretch(1);
    card->column()->addLayout(head);

    // The first step joins the site host and downloadUrl() with a line break, so the link sits on
    // its own line.
    const QStringList steps = {
        QStringLiteral("Download Tarnwick for PC from ") + product::siteHost + QStringLiteral(":\n") + downloadUrl(),
        QStringLiteral("Run Tarnwick Server on your PC"),
        QStringLiteral("Note the IP shown in the server app"),
        QStringLiteral("Tap the auto-discovered server or enter the server's IP and tap Connect"),
        QStringLiteral("Place your phone next to you and use it as a trackpad"),
        QStringLiteral("For any technical issues, feel free to contact ") + product::supportEmail,
    };
    // Numbers come from i + 1, so the six rows read "1." to "6." and are named helpStep1 to
    // helpStep6.
    for (int i = 0; i < steps.size(); ++i) {
        auto *row = new QHBoxLayout;
        row->setSpacing(8);
        auto *number = text(QStringLiteral("%1.").arg(i + 1), QStringLiteral("color: #00B4D8; font-size: 14px; font-weight: 700;"));
        number->setAlignment(Qt::AlignTop);
        number->setFixedWidth(18);
        row->addWidget(number, 0, Qt::AlignTop);
        auto *step = text(steps[i], bodyStyle, QStringLiteral("helpStep%1").arg(i + 1));
        step->setWordWrap(true);
        step->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(step, 1);
        if (i == 0) {
            auto *copy = new QToolButton;
            copy->setObjectName(QStringLiteral("copyDownloadLink"));
            copy->setToolTip(QStringLiteral("Copy download link"));
            copy->setIcon(glyphIcon(Glyph::copy, phoneColors::cyan, 18));
            copy->setIconSize(QSize(18, 18));
            copy->setProperty("variant", QStringLiteral("icon"));
            copy->setCursor(Qt::PointingHandCursor);
            // The click copies downloadUrl() fresh, not the label's text, then shows a snack bar
            // for copiedMessageMs.
            connect(copy, &QToolButton::clicked, this, [this] {
                QGuiApplication::clipboard()->setText(downloadUrl());
                m_snack->showMessage(QStringLiteral("Download link copied"), QColor(0x2A, 0x2A, 0x40), copiedMessageMs);
            });
            row->addWidget(copy, 0, Qt::AlignTop);
        }
        card->column()->addLayout(row);
    }
    auto *divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: #2E2E48;"));
    card->column()->addWidget(divider);
    card->column()->addWidget(new GestureHint(QStringLiteral("1 finger"), QStringLiteral("Move cursor")));
    card->column()->addWidget(new GestureHint(QStringLiteral("1 tap"), QStringLiteral("Left click")));
    card->column()->addWidget(new GestureHint(QStringLiteral("2 finger scroll"), QStringLiteral("Scroll")));
    card->column()->addWidget(new GestureHint(QStringLiteral("2 finger tap"), QStringLiteral("Right click")));
    return card;
}

void ClientSettingsScreen::rebuildRecent()
{
    // Rebuilt only when the list changes: a remove click must not delete the
    // tile whose button is still being handled (hence deleteLater).
    QStringList shown;
    for (int i = 0; i < m_recentList->count(); ++i)
        if (auto *tile = qobject_cast<SavedIPTile *>(m_recentList->itemAt(i)->widget()))
            shown.append(tile->address() + (tile->isLast() ? QStringLiteral("*") : QString()));
    QStringList wanted;
    for (const QString &ip : m_settings.savedIps)
        wanted.append(ip + (ip == m_settings.lastIp ? QStringLiteral("*") : QString()));
    // Visibility is set on every call, before the early return, so it tracks savedIps even when
    // the tiles stay as they are.
    m_recentCard->setVisible(!m_settings.savedIps.isEmpty());
    if (shown == wanted)
        return;
    // takeAt(0) until it returns null empties the layout. hide takes each old tile off the screen
    // at once, while deleteLater waits for the event loop before freeing it. The layout item
    // itself is deleted directly.
    while (QLayoutItem *item = m_recentList->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (const QString &ip : m_settings.savedIps) {
        auto *tile = new SavedIPTile(ip, ip == m_settings.lastIp);
        // The lambdas capture ip by value, so each one keeps its own address. A tap fills the
        // field and connects unless the state is already connected.
        connect(tile, &SavedIPTile::tapped, this, [this, ip] {
            m_address->setText(ip);
            if (m_connection->state() != ConnectionState::connected)
                _connect();
        });
        // Removal edits m_settings and calls redraw; this handler does not touch the clicked tile
        // itself.
        connect(tile, &SavedIPTile::removeRequested, this, [this, ip] {
            m_settings.removeIP(ip);
            redraw();
        });
        m_recentList->addWidget(tile);
    }
}


} // namespace tw
