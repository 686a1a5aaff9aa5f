#pragma once

namespace tw {

// Before the QApplication exists: when Qt would use X11 and no X display can
// be reached (DISPLAY unset, or naming a display that does not answer), says
// so on stderr and switches to the offscreen platform, so the program serves
// its ports headless instead of aborting. Answers whether it switched.
bool runHeadlessWithoutDisplay(int argc, char **argv);

// Makes sure the embedded artwork is registered (a static build may drop it).
void initResources();

} // namespace tw
