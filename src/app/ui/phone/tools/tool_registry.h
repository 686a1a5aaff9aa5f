#pragma once

#include "ui/phone/tw_tool.h"

#include <QColor>
#include <QString>
#include <functional>
#include <span>

class QWidget;

namespace tw {

class ConnectionService;

// One tool as the phone offers it: the toolbox draws its cell from the entry
// and the trackpad builds its panel with it. Adding a tool is a TWTool value
// and one entry in the table behind phoneTools().
struct PhoneTool {
    using PanelFactory = QWidget *(*)(ConnectionService &connection, std::function<void()> close);

    TWTool id;
    const char *label; // UTF-8
    const char *icon;  // UTF-8 glyph in the cell's square
    QRgb color;        // the cell's tint
    PanelFactory makePanel;

    QString labelText() const { return QString::fromUtf8(label); }
    QString iconText() const { return QString::fromUtf8(icon); }
};

// Every tool, in the toolbox's order (TWTool's order).
std::span<const PhoneTool> phoneTools();
const PhoneTool &phoneTool(TWTool tool);

// The toolbox's label for a tool ("Keyboard", "Volume", …).
QString toolLabel(TWTool tool);
// The panel of a tool; close is the panel's close action.
QWidget *makeToolPanel(TWTool tool, ConnectionService &connection, std::function<void()> close);

} // namespace tw
