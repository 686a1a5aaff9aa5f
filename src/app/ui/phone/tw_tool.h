#pragma once

#include <QString>

namespace tw {

// The tools the toolbox offers, in the toolbox's order.
enum class TWTool { systemKeyboard, volume, files, terminal, ping };

// The toolbox's label for a tool ("Keyboard", "Volume", …).
inline QString toolLabel(TWTool tool)
{
    switch (tool) {
    case TWTool::systemKeyboard: return QStringLiteral("Keyboard");
    case TWTool::volume: return QStringLiteral("Volume");
    case TWTool::files: return QStringLiteral("Files");
    case TWTool::terminal: return QStringLiteral("Terminal");
    case TWTool::ping: return QStringLiteral("Ping");
    }
    return {};
}

} // namespace tw
