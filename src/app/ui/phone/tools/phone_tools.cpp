/*
 * Connects the phone's tool panels to trackpad screens. makeToolPanel maps a tool to its panel
 * widget. installPhoneTools gives a screen that factory plus a factory for the toolbox sheet.
 * installPhoneToolsByDefault wraps the default trackpad factory, so each trackpad page it builds
 * gets both.
 */
#include "ui/phone/tools/phone_tools.h"

#include "ui/phone/connection_screen.h"
#include "ui/phone/tools/files_tool.h"
#include "ui/phone/tools/ping_tool.h"
#include "ui/phone/tools/system_keyboard_tool.h"
#include "ui/phone/tools/terminal_tool.h"
#include "ui/phone/tools/toolbox_sheet.h"
#include "ui/phone/tools/volume_tool.h"
#include "ui/phone/trackpad_screen.h"
#include "ui/phone/trackpad_tool_slot.h"

namespace tw {

QWidget *makeToolPanel(TWTool tool, ConnectionService &connection, std::function<void()> close)
{
    switch (tool) {
    case TWTool::systemKeyboard: return new SystemKeyboardTool(connection, std::move(close));
    case TWTool::volume: return new VolumeTool(connection, std::move(close));
    case TWTool::files: return new FilesTool(connection, std::move(close));
    case TWTool::terminal: return new TerminalTool(connection, std::move(close));
    case TWTool::ping: return new PingTool(connection, std::move(close));
    }
    // A tool value without a case above gets a placeholder panel holding the close action.
    return new PlaceholderToolPanel(tool, std::move(close));
}

void installPhoneTools(TrackpadScreen &screen)
{
    screen.setToolPanelFactory(&makeToolPanel);
    screen.setToolboxFactory([](std::function<void(TWTool)> pick, std::function<void()> dismiss) -> QWidget * {
        auto *sheet = new ToolboxSheet(std::move(pick));
        // The sheet's dismissed signal runs dismiss; the sheet is the connection's context, so the
        // link ends when the sheet is destroyed.
        QObject::connect(sheet, &ToolboxSheet::dismissed, sheet, [dismiss] { dismiss(); });
        return sheet;
    });
}

void installPhoneToolsByDefault()
{
    // Built on the factory in force, so the volume control it wires stays.
    ClientSettingsScreen::TrackpadFactory base = ClientSettingsScreen::defaultTrackpadFactory();
    // Each call wraps the factory in force at that moment, so a second call wraps the first
    // wrapper.
    ClientSettingsScreen::setDefaultTrackpadFactory(
        [base](AppSettings &settings, ConnectionService &connection, Clock *clock) -> QWidget * {
            // With no base factory a plain TrackpadScreen is built.
            QWidget *page = base ? base(settings, connection, clock) : new TrackpadScreen(settings, connection, clock);
            // Pages that are not a TrackpadScreen are returned without tools.
            if (auto *screen = qobject_cast<TrackpadScreen *>(page))
                installPhoneTools(*screen);
            return page;
        });
}

} // namespace tw
