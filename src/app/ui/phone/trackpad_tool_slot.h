#pragma once

#include "ui/phone/tw_tool.h"

#include <QWidget>
#include <functional>

namespace tw {

// Stand-ins until the toolbox sheet and the tool panels plug in through the
// trackpad screen's factories.

// A minimal picker over the whole screen: a dim scrim and a bottom card with
// one button per tool. Tapping the scrim dismisses it (dismissed()).
class ToolPickerSheet : public QWidget {
    Q_OBJECT
public:
    ToolPickerSheet(std::function<void(TWTool)> onPick, QWidget *parent = nullptr);

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent *) override;
    void mousePressEvent(QMouseEvent *e) override;
    void resizeEvent(QResizeEvent *) override;

private:
    QWidget *m_card;
};

// A bare panel with the tool's name and a close button.
class PlaceholderToolPanel : public QWidget {
    Q_OBJECT
public:
    PlaceholderToolPanel(TWTool tool, std::function<void()> close, QWidget *parent = nullptr);
    QSize sizeHint() const override { return {412, 220}; }

protected:
    void paintEvent(QPaintEvent *) override;
};

} // namespace tw
