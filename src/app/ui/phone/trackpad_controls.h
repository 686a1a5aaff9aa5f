#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

class QTimer;
class QVariantAnimation;

namespace tw {

// Line icons of the trackpad's bars, drawn on a 24-unit grid.
enum class TrackpadIcon { back, apps, volumeHigh, volumeLow, volumeOff, brightness, touch, gesture };
void paintTrackpadIcon(QPainter &p, TrackpadIcon icon, const QRectF &box, const QColor &colour);

// A bar control that fades with its bar: painted at the bar's opacity but
// still taking taps when fully transparent (that is how dim mode is left).
class FadingButton : public QAbstractButton {
    Q_OBJECT
public:
    using QAbstractButton::QAbstractButton;
    void setBarOpacity(qreal opacity);
    qreal barOpacity() const { return m_opacity; }

protected:
    qreal m_opacity = 1.0;
};

// A 38 × 38 rounded square with a 17 px icon (55 % white unless coloured);
// an optional long press emits longPressed instead of clicked.
class TopBarButton : public FadingButton {
    Q_OBJECT
public:
    static constexpr int side = 38;
    static constexpr int longPressMs = 500;

    TopBarButton(TrackpadIcon icon, QWidget *parent = nullptr);
    void setIcon(TrackpadIcon icon);
    TrackpadIcon icon() const { return m_icon; }
    void setIconColor(const QColor &colour); // invalid: 55 % white
    void setLongPressEnabled(bool on) { m_longPressEnabled = on; }
    QSize sizeHint() const override { return {side, side}; }

signals:
    void longPressed();

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;

private:
    TrackpadIcon m_icon;
    QColor m_colour;
    bool m_longPressEnabled = false;
    bool m_longPressFired = false;
    QTimer *m_longPress;
};

// The server name in the top bar, one line, elided.
class FadingLabel : public QWidget {
    Q_OBJECT
public:
    explicit FadingLabel(QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return m_text; }
    void setBarOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_text;
    qreal m_opacity = 1.0;
};

// "1 finger  move": a bold label, two spaces and a dimmer description.
class HintChip : public QWidget {
    Q_OBJECT
public:
    HintChip(const QString &label, const QString &description, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    void setBarOpacity(qreal opacity);
    QString label() const { return m_label; }
    QString description() const { return m_description; }
    // Narrow screens shrink the chips' text to keep them on one row.
    void setTextScale(qreal scale);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QFont labelFont() const;
    QFont descriptionFont() const;
    QString m_label;
    QString m_description;
    qreal m_opacity = 1.0;
    qreal m_scale = 1.0;
};

// One of the three on-screen mouse buttons: a wide one with icon and label,
// or the narrow scroll wheel (two dashes and three dots, no label).
class MouseBarButton : public FadingButton {
    Q_OBJECT
public:
    enum class Kind { left, wheel, right };
    MouseBarButton(Kind kind, QWidget *parent = nullptr);
    Kind kind() const { return m_kind; }

protected:
    void paintEvent(QPaintEvent *) override;

private:
    Kind m_kind;
};

// The feedback pill: centred, never touched, faded by the screen's animation.
class FeedbackToast : public QWidget {
    Q_OBJECT
public:
    explicit FeedbackToast(QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return m_text; }
    void setOrange(bool orange);
    void setFade(qreal opacity);
    qreal fade() const { return m_fade; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QString m_text;
    bool m_orange = false;
    qreal m_fade = 0;
};

} // namespace tw
