/*
 * Holds the fixed table of phone tools and answers lookups by TWTool value. The toolbox walks
 * phoneTools(), while toolLabel() and makeToolPanel() both go through phoneTool(), which indexes
 * the table directly. Because of that direct indexing, the table's order must match the enum's
 * values, and this is checked at compile time.
 */
#include "ui/phone/tools/tool_registry.h"

#include "ui/phone/tools/files_tool.h"
#include "ui/phone/tools/ping_tool.h"
#include "ui/phone/tools/system_keyboard_tool.h"
#include "ui/phone/tools/terminal_tool.h"
#include "ui/phone/tools/volume_tool.h"

namespace tw {

namespace {

// One instantiation per panel type gives every table entry a plain function pointer that matches
// PhoneTool::PanelFactory. The widget is created without a parent argument, so the caller takes
// the raw pointer.
template <class Panel>
QWidget *panel(ConnectionService &connection, std::function<void()> close)
{
    return new Panel(connection, std::move(close));
}

constexpr PhoneTool kTools[] = {
    {TWTool::systemKeyboard, "Keyboard", "⌨", 0x4F6BED, &panel<SystemKeyboardTool>},
    {TWTool::volume, "Volume", "🔊", 0x8E4FD6, &panel<VolumeTool>},
    {TWTool::files, "Files", "📂", 0xD98A1F, &panel<FilesTool>},
    {TWTool::terminal, "Terminal", ">_", 0x2E9E6A, &panel<TerminalTool>},
    {TWTool::ping, "Ping", "⏱", 0xD04A5A, &panel<PingTool>},
};

// phoneTool() indexes the table by the enum's value.
constexpr bool inEnumOrder()
{
    for (int i = 0; i < int(std::size(kTools)); ++i)
        if (int(kTools[i].id) != i)
            return false;
    return true;
}
// If entries are reordered or one is removed from the middle, the build fails here instead of
// phoneTool() handing back another tool's entry.
static_assert(inEnumOrder(), "one entry per TWTool, in TWTool's order");

} // namespace

std::span<const PhoneTool> phoneTools() { return kTools; }

const PhoneTool &phoneTool(TWTool tool)
{
    // Q_ASSERT is checked only in debug builds, so callers must pass a value below the table size.
    Q_ASSERT(int(tool) >= 0 && int(tool) < int(std::size(kTools)));
    return kTools[int(tool)];
}

QString toolLabel(TWTool tool) { return phoneTool(tool).labelText(); }

QWidget *makeToolPanel(TWTool tool, ConnectionService &connection, std::function<void()> close)
{
    return phoneTool(tool).makePanel(connection, std::move(close));
}

} // namespace tw
