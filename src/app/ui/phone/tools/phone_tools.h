#pragma once

#include "ui/phone/tw_tool.h"

#include <QWidget>
#include <functional>

namespace tw {

class ConnectionService;
class TrackpadScreen;

// The panel of a tool; close is the panel's close action.
QWidget *makeToolPanel(TWTool tool, ConnectionService &connection, std::function<void()> close);
// Plugs the toolbox sheet and the tool panels into a trackpad screen.
void installPhoneTools(TrackpadScreen &screen);
// Every trackpad the connection screen opens from now on gets the tools.
void installPhoneToolsByDefault();

} // namespace tw
