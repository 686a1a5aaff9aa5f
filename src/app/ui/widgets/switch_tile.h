#pragma once

#include "ui/widgets/theme.h"

#include <QAbstractButton>
#include <QWidget>

class QLabel;

namespace tw {

// A two-state switch whose position is set by its owner: a click only asks
// for the other position (toggleRequested) and the owner decides.
class Toggle : public QAbstractButton {
    Q_OBJECT
public:
    explicit Toggle(QWidget *parent = nullptr);

    bool isOn() const { return m_on; }
    void setOn(bool on);
    void setScheme(const ColorScheme &scheme);
    QSize sizeHint() const override { return QSize(52, 32); }

signals:
    void toggleRequested(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_on = false;
    ColorScheme m_scheme;
};

// A title, a subtitle and a Toggle in one row; a click anywhere on it asks
// for the other position.
class SwitchTile : public QWidget {
    Q_OBJECT
public:
    SwitchTile(const QString &title, const QString &subtitle, QWidget *parent = nullptr);

    Toggle *toggle() const { return m_toggle; }
    bool isOn() const { return m_toggle->isOn(); }
    void setOn(bool on) { m_toggle->setOn(on); }
    QString title() const;
    QString subtitle() const;

signals:
    void toggleRequested(bool on);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QLabel *m_title;
    QLabel *m_subtitle;
    Toggle *m_toggle;
};

} // namespace tw
