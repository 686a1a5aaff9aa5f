#pragma once

namespace tw {

// The tools the toolbox offers, in the toolbox's order. Each one has its
// entry (label, icon, colour, panel) in tools/tool_registry.cpp.
enum class TWTool { systemKeyboard, volume, files, terminal, ping };

} // namespace tw
