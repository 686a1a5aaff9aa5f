/*
 * Phone-side widgets for finding and pairing with a desktop: line glyphs, a status chip, tiles for
 * discovered servers in a grid that adapts to width, tiles for saved addresses, gesture hints and
 * the pairing panel. Glyphs are painted on a 24-unit grid at a device pixel ratio of 2, and the
 * other widgets take them as pixmaps, icons or labels. ServerGrid rebuilds its tiles only when the
 * server list differs. It flags tiles whose names repeat so their address is emphasised, and
 * places tiles itself on resize instead of through a layout, reporting its height for a given
 * width. Names and addresses that arrive from the network are shown as plain text or HTML-escaped.
 */
#include "ui/phone/connection_cards.h"

#include "ui/widgets/safe_name.h"
#include "ui/widgets/spinner.h"

#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QTextDocument>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

namespace tw {

// Each bound belongs to the faster word: 0.8 is "Slow", 1.8 is "Fast", 2.5 is "Very fast". Values
// below 0.8, negatives included, are "Very slow".
QString speedWord(double value)
{
    if (value < 0.8)
        return QStringLiteral("Very slow");
    if (value < 1.2)
        return QStringLiteral("Slow");
    if (value < 1.8)
        return QStringLiteral("Normal");
    if (value < 2.5)
        return QStringLiteral("Fast");
    return QStringLiteral("Very fast");
}

namespace {

// Every glyph is drawn on a 24-unit grid.
void drawGlyph(QPainter &p, Glyph glyph, const QColor &color)
{
    // The pen width scales with the painter, so a glyph drawn at 12 px has a 1 px stroke and one
    // at 24 px has a 2 px stroke.
    QPen pen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case Glyph::laptop:
        p.drawRoundedRect(QRectF(5, 5, 14, 10), 1.5, 1.5);
        p.drawLine(QPointF(2, 19), QPointF(22, 19));
        break;
    case Glyph::computer:
        p.drawRoundedRect(QRectF(3, 4, 18, 12), 1.5, 1.5);
        p.drawLine(QPointF(12, 16), QPointF(12, 20));
        p.drawLine(QPointF(8, 20), QPointF(16, 20));
        break;
    case Glyph::wifiOff:
        // Angles are in sixteenths of a degree; both arcs run from 45° to 135°, the top quarter of
        // their circles.
        p.drawArc(QRectF(2, 6, 20, 20), 45 * 16, 90 * 16);
        p.drawArc(QRectF(6, 10, 12, 12), 45 * 16, 90 * 16);
        p.setBrush(color);
        p.drawEllipse(QPointF(12, 18.5), 1.2, 1.2);
        // The diagonal slash runs corner to corner over the arcs and the dot.
        p.drawLine(QPointF(3, 3), QPointF(21, 21));
        break;
    case Glyph::edit:
        p.drawLine(QPointF(4, 20), QPointF(8, 19));
        p.drawLine(QPointF(4, 20), QPointF(5, 16));
        p.drawLine(QPointF(5, 16), QPointF(16, 5));
        p.drawLine(QPointF(8, 19), QPointF(19, 8));
        p.drawLine(QPointF(16, 5), QPointF(19, 8));
        break;
    case Glyph::link:
    case Glyph::unlink:
        p.drawRoundedRect(QRectF(2, 8, 10, 8), 4, 4);
        p.drawRoundedRect(QRectF(12, 8, 10, 8), 4, 4);
        // Link and unlink share the two rounded halves; link joins them with a bar, and unlink
        // crosses them with a diagonal.
        if (glyph == Glyph::link)
            p.drawLine(QPointF(8, 12), QPointF(16, 12));
        else
            p.drawLine(QPointF(4, 4), QPointF(20, 20));
        break;
    case Glyph::touch:
        p.drawLine(QPointF(10, 4), QPointF(10, 15));
        // The half circle from 0° to 180° rounds the top of the finger.
        p.drawArc(QRectF(8, 2, 4, 4), 0, 180 * 16);
        p.drawLine(QPointF(12, 4), QPointF(12, 11));
        p.drawLine(QPointF(12, 11), QPointF(18, 12));
        p.drawLine(QPointF(18, 12), QPointF(17, 21));
        p.drawLine(QPointF(10, 15), QPointF(7, 12));
        p.drawLine(QPointF(7, 12), QPointF(10, 21));
        break;
    case Glyph::info:
        p.drawEllipse(QRectF(3, 3, 18, 18));
        p.drawLine(QPointF(12, 11), QPointF(12, 17));
        // Only the dot is filled; the brush is set after the outline is drawn.
        p.setBrush(color);
        p.drawEllipse(QPointF(12, 7.5), 0.8, 0.8);
        break;
    case Glyph::close:
        p.drawLine(QPointF(6, 6), QPointF(18, 18));
        p.drawLine(QPointF(18, 6), QPointF(6, 18));
        break;
    case Glyph::refresh: {
        // A 280° sweep from 60° leaves an 80° gap, where the open arrowhead path below is drawn.
        p.drawArc(QRectF(4, 4, 16, 16), 60 * 16, 280 * 16);
        QPainterPath head;
        head.moveTo(16, 2.5);
        head.lineTo(16.5, 7.5);
        head.lineTo(11.5, 7.5);
        p.drawPath(head);
        break;
    }
    case Glyph::copy:
        p.drawRoundedRect(QRectF(8, 8, 12, 12), 2, 2);
        p.drawLine(QPointF(4, 15), QPointF(4, 5));
        p.drawLine(QPointF(4, 5), QPointF(5, 4));
        p.drawLine(QPointF(5, 4), QPointF(15, 4));
        break;
    }
}

} // namespace

QPixmap glyphPixmap(Glyph glyph, const QColor &color, int size)
{
    // The ratio is fixed at 2, whatever the screen's own ratio.
    const qreal dpr = 2.0;
    QPixmap pm(int(size * dpr), int(size * dpr));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // Maps the 24-unit grid onto the requested size: size 18 scales by 0.75.
    p.scale(size / 24.0, size / 24.0);
    drawGlyph(p, glyph, color);
    return pm;
}

// trailingGap adds transparent room after the glyph. Example: size 18 with gap 6 gives a 24×18
// logical icon (48×36 pixels), which fits a 24×18 iconSize.
QIcon glyphIcon(Glyph glyph, const QColor &color, int size, int trailingGap)
{
    if (trailingGap <= 0)
        return QIcon(glyphPixmap(glyph, color, size));
    const qreal dpr = 2.0;
    QPixmap pm(int((size + trailingGap) * dpr), int(size * dpr));
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.drawPixmap(0, 0, glyphPixmap(glyph, color, size));
    return QIcon(pm);
}

QLabel *glyphLabel(Glyph glyph, const QColor &color, int size)
{
    auto *l = new QLabel;
    l->setPixmap(glyphPixmap(glyph, color, size));
    // The label is fixed at the glyph's size, so layouts neither stretch nor squeeze it.
    l->setFixedSize(size, size);
    return l;
}

// ---- StatusChip ----

StatusChip::StatusChip(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statusChip"));
    // Setting the state here also gives m_color its first value.
    setState(ConnectionState::disconnected);
}

void StatusChip::setState(ConnectionState state)
{
    m_state = state;
    switch (state) {
    case ConnectionState::connected: m_color = phoneColors::green; break;
    case ConnectionState::connecting: m_color = phoneColors::orange; break;
    case ConnectionState::pairing: m_color = phoneColors::amber; break;
    case ConnectionState::error: m_color = phoneColors::red; break;
    case ConnectionState::disconnected: m_color = phoneColors::grey; break;
    }
    // The word's width changes sizeHint, so the layout is told to ask again.
    updateGeometry();
    update();
}

QString StatusChip::word() const
{
    switch (m_state) {
    case ConnectionState::connected: return QStringLiteral("Connected");
    case ConnectionState::connecting: return QStringLiteral("Connecting");
    case ConnectionState::pairing: return QStringLiteral("Pairing");
    case ConnectionState::error: return QStringLiteral("Error");
    case ConnectionState::disconnected: break;
    }
    // Disconnected breaks out of the switch and reads "Offline".
    return QStringLiteral("Offline");
}

QSize StatusChip::sizeHint() const
{
    QFont f = font();
    f.setPixelSize(12);
    f.setBold(true);
    // 24 px before the text holds the dot, and 10 px follow it; the height is a fixed 26.
    return QSize(QFontMetrics(f).horizontalAdvance(word()) + 34, 26);
}

void StatusChip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = m_color;
    fill.setAlphaF(0.15);
    QColor edge = m_color;
    edge.setAlphaF(0.5);
    p.setPen(QPen(edge, 1));
    p.setBrush(fill);
    // The half-pixel inset puts the 1 px border on pixel centres, so it is not half clipped at the
    // edges.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    // The dot sits 14 px in and centred vertically; the text starts at 24.
    p.drawEllipse(QPointF(14, height() / 2.0), 4, 4);
    QFont f = font();
    f.setPixelSize(12);
    f.setBold(true);
    p.setFont(f);
    p.setPen(m_color);
    p.drawText(QRectF(24, 0, width() - 28, height()), Qt::AlignVCenter | Qt::AlignLeft, word());
}

// ---- ServerTile ----

ServerTile::ServerTile(const DiscoveredServer &server, Clock *clock, QWidget *parent)
    : QAbstractButton(parent), m_server(server)
{
    setObjectName(QStringLiteral("serverTile"));
    setCursor(Qt::PointingHandCursor);
    // The name comes from the network: a tool tip would take markup in it as markup.
    setToolTip(Qt::convertFromPlainText(nameLine() + QStringLiteral(" — ") + server.address, Qt::WhiteSpaceNoWrap));
    // The accessible name adds the state word only for a stopped server, matching what paintEvent
    // draws.
    setAccessibleName(nameLine() + QStringLiteral(", ") + server.address
                      + (server.running ? QString() : QStringLiteral(", ") + stateLine()));
    // The clock is accepted but not used by the tile.
    Q_UNUSED(clock);
}

QString ServerTile::nameLine() const
{
    return safeName(m_server.name);
}

void ServerTile::setNameShared(bool shared)
{
    // Repaints only on a real change of the flag.
    if (m_nameShared == shared)
        return;
    m_nameShared = shared;
    update();
}

QString ServerTile::addressLine() const { return m_server.address; }

QString ServerTile::stateLine() const
{
    // The reply only says whether the server runs: a stopped one and one
    // that is still opening its ports look the same from here.
    return m_server.running ? QString() : QStringLiteral("Stopped");
}

QFont ServerTile::stateFont() const
{
    QFont f = font();
    f.setPixelSize(11);
    f.setBold(true);
    return f;
}

QRect ServerTile::stateRect() const
{
    if (m_server.running)
        return {};
    // Beside the badge, on a line of its own, so the address is never cut.
    const int w = QFontMetrics(stateFont()).horizontalAdvance(stateLine()) + 12;
    // Example: text 50 px wide gives w = 62; on a 200 px tile the pill spans x 126 to 188, 12 px
    // from the right edge, at y 22.
    return QRect(width() - 12 - w, 22, w, 22);
}

// Empty: paintEvent works everything out from the current size, so a resize needs no extra work.
void ServerTile::resizeEvent(QResizeEvent *) {}

void ServerTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QColor accent = m_server.running ? phoneColors::green : phoneColors::amber;
    QColor border = accent;
    // A pressed tile shows a stronger border and a lighter fill.
    border.setAlphaF(isDown() ? 0.8 : 0.35);
    p.setPen(QPen(border, 1));
    p.setBrush(isDown() ? phoneColors::tile.lighter(130) : phoneColors::tile);
    p.drawRoundedRect(r, 14, 14);

    // Icon in a round badge, the status dot at its corner.
    const QRectF badge(14, 14, 40, 40);
    QColor badgeFill = phoneColors::cyan;
    badgeFill.setAlphaF(0.15);
    p.setPen(Qt::NoPen);
    p.setBrush(badgeFill);
    p.drawRoundedRect(badge, 12, 12);
    // The 24 px glyph is offset 8 px into the 40 px badge, which centres it.
    p.drawPixmap(QPointF(badge.x() + 8, badge.y() + 8),
                 glyphPixmap(m_server.platform == QLatin1String("macos") ? Glyph::laptop : Glyph::computer,
                             phoneColors::cyan, 24));
    p.setBrush(accent);
    p.setPen(QPen(phoneColors::tile, 2));
    // The status dot sits on the badge's top-right corner, with a ring in the tile colour setting
    // it apart.
    p.drawEllipse(QPointF(badge.right() - 2, badge.top() + 2), 5, 5);

    QFont nameFont = font();
    nameFont.setPixelSize(15);
    nameFont.setBold(true);
    p.setFont(nameFont);
    p.setPen(Qt::white);
    // The name and address lines are placed from the bottom (56 and 34 px up), so a taller tile
    // only widens the space under the badge.
    const QRectF nameRect(14, height() - 56, width() - 28, 22);
    p.drawText(nameRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(nameFont).elidedText(nameLine(), Qt::ElideRight, int(nameRect.width())));

    QFont addressFont = font();
    addressFont.setPixelSize(12);
    // When another tile has the same name, the address is drawn bold and white so it tells the
    // tiles apart.
    addressFont.setBold(m_nameShared);
    p.setFont(addressFont);
    p.setPen(m_nameShared ? QColor(Qt::white) : phoneColors::muted);
    const QRectF addressRect(14, height() - 34, width() - 28, 20);
    p.drawText(addressRect, Qt::AlignLeft | Qt::AlignVCenter,
               QFontMetrics(addressFont).elidedText(addressLine(), Qt::ElideRight, int(addressRect.width())));

    if (!m_server.running) {
        const QRectF pill = stateRect();
        QColor fill = phoneColors::amber;
        fill.setAlphaF(0.15);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
        p.setFont(stateFont());
        p.setPen(phoneColors::amber);
        p.drawText(pill, Qt::AlignCenter, stateLine());
    }
}

// ---- ServerGrid ----

int ServerGrid::columnsFor(int width)
{
    // Example: 700 px gives 4 columns, 500 gives 3, and 340 gives 2.
    if (width >= 640)
        return 4;
    if (width >= 420)
        return 3;
    return 2;
}

QSize ServerGrid::tileSizeFor(int width)
{
    const int columns = columnsFor(width);
    // The spacing between columns is taken out before dividing, and the qMax keeps a very narrow
    // grid from giving a negative width.
    const int w = qMax(0, (width - spacing * (columns - 1)) / columns);
    // The height is three quarters of the width, kept within 112…150. A 180 px tile is 135 high, a
    // 100 px tile is 112, and a 240 px tile is 150.
    const int h = qBound(112, qRound(w * 0.75), 150);
    return QSize(w, h);
}

ServerGrid::ServerGrid(Clock *clock, QWidget *parent) : QWidget(parent), m_clock(clock)
{
    setObjectName(QStringLiteral("serverGrid"));
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void ServerGrid::setServers(const QList<DiscoveredServer> &servers)
{
    // The lists are compared item by item in order; an identical list keeps the existing tiles,
    // and with them any press in progress.
    bool same = servers.size() == m_tiles.size();
    for (int i = 0; same && i < servers.size(); ++i)
        same = m_tiles[i]->server() == servers[i];
    if (same)
        return;
    // Any difference replaces every tile.
    qDeleteAll(m_tiles);
    m_tiles.clear();
    // Counts each name once per server, so a name seen twice marks both of its tiles.
    QHash<QString, int> names;
    for (const DiscoveredServer &server : servers)
        ++names[server.name];
    for (const DiscoveredServer &server : servers) {
        auto *tile = new ServerTile(server, m_clock, this);
        tile->setNameShared(names.value(server.name) > 1);
        const QString address = server.address;
        // The lambda captures the address by value, not the tile, and emits it when the tile is
        // tapped.
        connect(tile, &QAbstractButton::clicked, this, [this, address] { emit serverTapped(address); });
        // These tiles are placed by hand with no layout, so each one has to be shown explicitly.
        tile->show();
        m_tiles.append(tile);
    }
    // The tile count changes heightForWidth, so the parent layout has to ask again before tiles
    // are placed.
    updateGeometry();
    place();
}

int ServerGrid::heightForWidth(int width) const
{
    if (m_tiles.isEmpty())
        return 0;
    const int columns = columnsFor(width);
    // Rounds up: 5 tiles in 3 columns need 2 rows.
    const int rows = (int(m_tiles.size()) + columns - 1) / columns;
    return rows * tileSizeFor(width).height() + (rows - 1) * spacing;
}

// The hint assumes a 340 px width, which gives 2 columns.
QSize ServerGrid::sizeHint() const { return QSize(340, heightForWidth(340)); }

void ServerGrid::resizeEvent(QResizeEvent *) { place(); }

void ServerGrid::place()
{
    const int columns = columnsFor(width());
    const QSize tile = tileSizeFor(width());
    for (int i = 0; i < m_tiles.size(); ++i) {
        // Tiles fill rows left to right, then move down a row.
        const int row = i / columns;
        const int column = i % columns;
        m_tiles[i]->setGeometry(column * (tile.width() + spacing), row * (tile.height() + spacing), tile.width(),
                                tile.height());
    }
}

// ---- SavedIPTile ----

SavedIPTile::SavedIPTile(const QString &address, bool isLast, QWidget *parent)
    : QWidget(parent), m_address(address), m_isLast(isLast), m_remove(new QToolButton)
{
    setObjectName(QStringLiteral("savedIpTile"));
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 8, 4, 8);
    row->setSpacing(12);
    row->addWidget(glyphLabel(Glyph::computer, phoneColors::cyan, 22));
    auto *text = new QVBoxLayout;
    text->setSpacing(2);
    auto *addressLabel = new QLabel(address);
    addressLabel->setTextFormat(Qt::PlainText);
    addressLabel->setObjectName(QStringLiteral("savedIpAddress"));
    addressLabel->setStyleSheet(QStringLiteral("color: white; font-size: 15px; font-weight: 600;"));
    text->addWidget(addressLabel);
    if (isLast) {
        auto *subtitle = new QLabel(QStringLiteral("Last connected"));
        subtitle->setObjectName(QStringLiteral("lastConnectedLabel"));
        subtitle->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 12px;"));
        text->addWidget(subtitle);
    }
    row->addLayout(text, 1);
    m_remove->setObjectName(QStringLiteral("removeSavedIp"));
    m_remove->setIcon(glyphIcon(Glyph::close, phoneColors::muted, 18));
    m_remove->setIconSize(QSize(18, 18));
    m_remove->setProperty("variant", QStringLiteral("icon"));
    m_remove->setCursor(Qt::PointingHandCursor);
    connect(m_remove, &QToolButton::clicked, this, &SavedIPTile::removeRequested);
    row->addWidget(m_remove);
}

void SavedIPTile::mousePressEvent(QMouseEvent *event)
{
    // Only a left press arms a tap; any other button clears it.
    m_pressed = event->button() == Qt::LeftButton;
    update();
}

void SavedIPTile::mouseReleaseEvent(QMouseEvent *event)
{
    // A tap needs a left press and a release inside the tile, so sliding off before lifting
    // cancels it. Presses on the remove button are taken by that button and never reach this
    // handler.
    const bool tap = m_pressed && rect().contains(event->position().toPoint());
    m_pressed = false;
    update();
    if (tap)
        emit tapped();
}

void SavedIPTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_pressed ? phoneColors::tile.lighter(130) : phoneColors::tile);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
}

// ---- GestureHint ----

GestureHint::GestureHint(const QString &label, const QString &description, QWidget *parent)
    : QWidget(parent), m_text(new QLabel)
{
    setObjectName(QStringLiteral("gestureHint"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(10);
    row->addWidget(glyphLabel(Glyph::touch, phoneColors::cyan, 18));
    m_text->setTextFormat(Qt::RichText);
    // Both parts are escaped, so any markup in them shows as text; the label is bold and set off
    // by two non-breaking spaces.
    m_text->setText(QStringLiteral("<b>%1</b>&nbsp;&nbsp;%2").arg(label.toHtmlEscaped(), description.toHtmlEscaped()));
    m_text->setStyleSheet(QStringLiteral("color: #D0D0E0; font-size: 13px;"));
    row->addWidget(m_text, 1);
}

QString GestureHint::text() const
{
    // Undoes the markup added in the constructor: label "Tap" and description "Click" come back as
    // "Tap  Click".
    QString plain = m_text->text();
    plain.replace(QStringLiteral("<b>"), QString()).replace(QStringLiteral("</b>"), QString());
    plain.replace(QStringLiteral("&nbsp;"), QStringLiteral(" "));
    return plain;
}

QString groupedCode(const QString &digits)
{
    // Six digits are split 3 + 3 ("123456" becomes "123 456"); any other length is returned
    // unchanged.
    return digits.size() == 6 ? digits.left(3) + QLatin1Char(' ') + digits.mid(3) : digits;
}

PairingPanel::PairingPanel(Clock *clock, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("pairingPanel"));
    // Every label the panel makes is plain text, centred and wrapped.
    auto plain = [](const QString &text, const QString &style, const QString &name) {
        auto *l = new QLabel(text);
        // The desktop's name comes from the network: never markup.
        l->setTextFormat(Qt::PlainText);
        l->setStyleSheet(style);
        l->setObjectName(name);
        l->setAlignment(Qt::AlignHCenter);
        l->setWordWrap(true);
        return l;
    };
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 24);
    column->setSpacing(14);
    column->addStretch(2);
    column->addWidget(plain(QStringLiteral("Waiting for the desktop"),
                            QStringLiteral("color: white; font-size: 22px; font-weight: 700;"),
                            QStringLiteral("pairingHeading")));
    column->addWidget(plain(QStringLiteral("Allow this phone on the desktop. It shows a code: it must be the same as this one."),
                            QStringLiteral("color: #D0D0E0; font-size: 15px;"), QStringLiteral("pairingHint")));
    m_code = plain(QString(), QStringLiteral("color: white; font-size: 52px; font-weight: 700; letter-spacing: 4px;"
                                              " background: #25253C; border-radius: 16px; padding: 18px 8px;"),
                   QStringLiteral("pairingCode"));
    // The code stays on one line, so its two groups never wrap apart.
    m_code->setWordWrap(false);
    column->addWidget(m_code);
    m_desktop = plain(QString(), QStringLiteral("color: #00B4D8; font-size: 15px; font-weight: 600;"),
                      QStringLiteral("pairingDesktop"));
    column->addWidget(m_desktop);
    m_changed = plain(QStringLiteral("This desktop's key has changed since this phone last paired with it. "
                                     "Allow it only if the desktop was reinstalled or reset."),
                      QStringLiteral("color: #FFC107; font-size: 14px; font-weight: 600;"),
                      QStringLiteral("pairingKeyChanged"));
    // The warning stays hidden until present reports a changed key.
    m_changed->setVisible(false);
    column->addWidget(m_changed);

    auto *waiting = new QHBoxLayout;
    waiting->addStretch(1);
    auto *spinner = new Spinner(16, clock);
    spinner->setColor(phoneColors::amber);
    spinner->setStrokeWidth(2);
    waiting->addWidget(spinner);
    auto *note = new QLabel(QStringLiteral("Waiting for the person at the desktop…"));
    note->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 13px;"));
    waiting->addWidget(note);
    waiting->addStretch(1);
    column->addLayout(waiting);
    column->addStretch(1);

    m_cancel = new QPushButton(QStringLiteral("Cancel"));
    m_cancel->setObjectName(QStringLiteral("pairingCancel"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_cancel->setMinimumHeight(50);
    m_cancel->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: #EF5350; border: 1px solid #EF5350; border-radius: 12px;"
        " padding: 14px 32px; font-size: 15px; font-weight: 700; }"
        "QPushButton:pressed { background: rgba(239,83,80,40); }"));
    connect(m_cancel, &QPushButton::clicked, this, &PairingPanel::cancelRequested);
    column->addWidget(m_cancel);
    column->addStretch(1);
}

void PairingPanel::present(const QString &code, const QString &desktop, const QString &address, bool keyChanged)
{
    m_code->setText(groupedCode(code));
    // Read out as the desktop's dialog reads its own.
    m_code->setAccessibleName(QStringLiteral("Pairing code ") + groupedCode(code));
    // With no desktop name the line reads "Desktop at" and the address; otherwise the name passed
    // through safeName, a dot, then the address.
    m_desktop->setText(desktop.isEmpty() ? QStringLiteral("Desktop at %1").arg(address)
                                         : QStringLiteral("%1  ·  %2").arg(safeName(desktop), address));
    m_changed->setVisible(keyChanged);
}

QString PairingPanel::codeText() const { return m_code->text(); }
QString PairingPanel::desktopText() const { return m_desktop->text(); }
// isHidden reflects only this label's own flag, so the answer holds even while the panel itself is
// not shown.
bool PairingPanel::warnsOfChangedKey() const { return !m_changed->isHidden(); }

} // namespace tw
