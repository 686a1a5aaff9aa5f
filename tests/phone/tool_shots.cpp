// Renders the toolbox sheet and each tool panel docked on the trackpad:
//   tool_shots <folder>
// writes tool_toolbox.png and tool_<name>.png per tool.
#include "shot_stage.h"
#include "ui/phone/tools/phone_tools.h"
#include "ui/phone/tools/toolbox_sheet.h"

#include <QApplication>

using namespace tw;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);
    test::ShotStage stage;
    if (!stage.start([](TrackpadScreen &screen) { installPhoneTools(screen); }))
        return 1;
    TrackpadScreen &screen = *stage.screen;

    screen._openToolbox();
    QTest::qWait(200); // stays: the sheet slides in before the shot
    screen.grab().save(folder + QStringLiteral("/tool_toolbox.png"));
    const TWTool tools[] = {TWTool::systemKeyboard, TWTool::volume, TWTool::files, TWTool::terminal, TWTool::ping};
    for (TWTool tool : tools) {
        screen._openToolbox();
        for (ToolCell *cell : static_cast<ToolboxSheet *>(screen.toolbox())->cells())
            if (cell->label() == toolLabel(tool))
                QTest::mouseClick(cell, Qt::LeftButton);
        QTest::qWait(300); // stays: the tool opens with an animation before the shot
        screen.grab().save(folder + QStringLiteral("/tool_") + toolLabel(tool).toLower() + QStringLiteral(".png"));
    }
    return 0;
}
