#pragma once

#include "ui/phone/tw_tool.h"

#include <QAbstractButton>
#include <QColor>
#include <QWidget>
#include <functional>

class QVariantAnimation;

namespace tw {

// One tile of the toolbox: a diagonal tint of its colour, the icon in a
// small rounded square and the label below. Shrinks to 0.93 while pressed.
class ToolCell : public QAbstractButton {
    Q_OBJECT
public:
    static constexpr double pressedScale = 0.93;
    static constexpr int scaleMs = 120;

    ToolCell(const QString &icon, const QString &label, const QColor &color, std::function<void()> onTap,
             QWidget *parent = nullptr);

    bool isPressedState() const { return m_pressed; }
    double scale() const { return m_scale; }
    QString label() const { return text(); }
    QSize sizeHint() const override { return {104, 104}; }

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void mouseMoveEvent(QMouseEvent *e) override;
    void mouseReleaseEvent(QMouseEvent *e) override;
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }

private:
    void syncPressed();

    QString m_icon;
    QColor m_color;
    bool m_pressed = false;
    double m_scale = 1.0;
    QVariantAnimation *m_scaleAnimation;
};

// The tool picker shown over the trackpad: a scrim and a bottom sheet with a
// handle, the "Tools" header and one cell per tool in three columns. Tapping
// the scrim dismisses it.
class ToolboxSheet : public QWidget {
    Q_OBJECT
public:
    explicit ToolboxSheet(std::function<void(TWTool)> onSelect, QWidget *parent = nullptr);

    QList<ToolCell *> cells() const { return m_cells; }
    QWidget *card() const { return m_card; }

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QWidget *m_card;
    QList<ToolCell *> m_cells;
};

} // namespace tw
