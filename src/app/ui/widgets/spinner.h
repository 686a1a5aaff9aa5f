/*
 * Declares Spinner, a circle widget fixed at its diameter whose arc angle advances only while it
 * is shown, driven by a timer from the given clock or Clock::system().
 */
#pragma once

#include <QColor>
#include <QWidget>

namespace tw {

class Clock;
class Timer;

// An indeterminate circular progress indicator.
class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(int diameter, Clock *clock = nullptr, QWidget *parent = nullptr);

    void setColor(const QColor &color);
    void setStrokeWidth(qreal width);
    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }
    int angle() const { return m_angle; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    int m_diameter;
    QColor m_color;
    qreal m_stroke = 3;
    int m_angle = 0;
    Timer *m_timer;
};

} // namespace tw
