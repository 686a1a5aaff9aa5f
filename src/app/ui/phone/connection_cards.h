#pragma once

#include "models/discovered_server.h"
#include "phone/connection_service.h"

#include <QAbstractButton>
#include <QColor>
#include <QIcon>
#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;
class QToolButton;

namespace tw {

class Clock;

// The word shown beside both speed sliders.
QString speedWord(double value);

// Small line pictures of the phone screens, drawn so they need no font.
enum class Glyph { laptop, computer, wifiOff, edit, link, unlink, touch, info, close, refresh, copy };
QPixmap glyphPixmap(Glyph glyph, const QColor &color, int size);
// trailingGap: clear space right of the glyph, so a button's text does not
// touch it (the icon is then size + trailingGap wide).
QIcon glyphIcon(Glyph glyph, const QColor &color, int size = 20, int trailingGap = 0);
QLabel *glyphLabel(Glyph glyph, const QColor &color, int size);

// Phone colours beyond the theme's.
namespace phoneColors {
inline const QColor green{0x4C, 0xD9, 0x64};
inline const QColor orange{0xFF, 0x98, 0x00};
inline const QColor amber{0xFF, 0xC1, 0x07};
inline const QColor red{0xEF, 0x53, 0x50};
inline const QColor grey{0x9E, 0x9E, 0x9E};
inline const QColor muted{0x9A, 0x9A, 0xB8};
inline const QColor tile{0x25, 0x25, 0x3C};
inline const QColor cyan{0x00, 0xB4, 0xD8};
} // namespace phoneColors

// A dot and a word for the connection state, at the right of the title bar.
class StatusChip : public QWidget {
    Q_OBJECT
public:
    explicit StatusChip(QWidget *parent = nullptr);
    void setState(ConnectionState state);
    QString word() const;
    QColor color() const { return m_color; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    ConnectionState m_state = ConnectionState::disconnected;
    QColor m_color;
};

// One desktop found on the network; a tap connects to it.
class ServerTile : public QAbstractButton {
    Q_OBJECT
public:
    ServerTile(const DiscoveredServer &server, Clock *clock, QWidget *parent = nullptr);
    const DiscoveredServer &server() const { return m_server; }
    // The first line as shown: the name, safe to show (see safeName).
    QString nameLine() const;
    // The second line as shown.
    QString addressLine() const;
    // "Stopped" when the desktop's server does not run; empty otherwise.
    QString stateLine() const;
    // Where the state is drawn (empty when running).
    QRect stateRect() const;
    QFont stateFont() const;
    // Another listed desktop has the same name: the address, which tells
    // them apart, is then shown as strongly as the name.
    void setNameShared(bool shared);
    bool nameShared() const { return m_nameShared; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    DiscoveredServer m_server;
    bool m_nameShared = false;
};

// The tiles of the found desktops: 2, 3 or 4 columns by width, 12 px apart,
// each 0.75 times as high as wide within 112 to 150 px.
class ServerGrid : public QWidget {
    Q_OBJECT
public:
    static constexpr int spacing = 12;
    static int columnsFor(int width);
    static QSize tileSizeFor(int width);

    explicit ServerGrid(Clock *clock, QWidget *parent = nullptr);
    void setServers(const QList<DiscoveredServer> &servers);
    QList<ServerTile *> tiles() const { return m_tiles; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    void serverTapped(const QString &address);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void place();

    Clock *m_clock;
    QList<ServerTile *> m_tiles;
};

// A recently used address: tap to use it, the cross to forget it.
class SavedIPTile : public QWidget {
    Q_OBJECT
public:
    SavedIPTile(const QString &address, bool isLast, QWidget *parent = nullptr);
    QString address() const { return m_address; }
    bool isLast() const { return m_isLast; }
    QToolButton *removeButton() const { return m_remove; }

signals:
    void tapped();
    void removeRequested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_address;
    bool m_isLast;
    QToolButton *m_remove;
    bool m_pressed = false;
};

// Six digits as people read them aloud: "123 456".
QString groupedCode(const QString &digits);

// What the phone shows while the person at the desktop decides: the code to
// compare, which desktop, and a way out. It is no trackpad: nothing is sent.
class PairingPanel : public QWidget {
    Q_OBJECT
public:
    explicit PairingPanel(Clock *clock, QWidget *parent = nullptr);
    // desktop: its name when known (else empty); keyChanged: it was paired
    // under another key before.
    void present(const QString &code, const QString &desktop, const QString &address, bool keyChanged);
    QString codeText() const;
    QString desktopText() const;
    bool warnsOfChangedKey() const;
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    void cancelRequested();

private:
    QLabel *m_code;
    QLabel *m_desktop;
    QLabel *m_changed;
    QPushButton *m_cancel;
};

// A touch picture, the gesture in bold, two spaces, what it does.
class GestureHint : public QWidget {
    Q_OBJECT
public:
    GestureHint(const QString &label, const QString &description, QWidget *parent = nullptr);
    QString text() const;

private:
    QLabel *m_text;
};

} // namespace tw
