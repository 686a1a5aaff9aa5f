// Renders the toolbox sheet and each tool panel docked on the trackpad:
//   tool_shots <folder>
// writes tool_toolbox.png and tool_<name>.png per tool. The files panel lists
// a small folder served on loopback's standard file ports when they are free
// (run it in a network namespace of its own to be sure).
#include "desktop/files/file_transfer_server.h"
#include "shot_stage.h"
#include "ui/phone/tools/tool_registry.h"
#include "ui/phone/tools/toolbox_sheet.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

using namespace tw;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString folder = test::shotFolder(argc, argv);
    QTemporaryDir served;
    QDir(served.path()).mkpath(QStringLiteral("Projects"));
    QDir(served.path()).mkpath(QStringLiteral("Photos"));
    const QList<QPair<QString, qint64>> files = {{QStringLiteral("notes.txt"), 2300},
                                                 {QStringLiteral("report.pdf"), 845000},
                                                 {QStringLiteral("holiday.mov"), 31400000}};
    for (const auto &[name, size] : files) {
        QFile f(served.filePath(name));
        if (f.open(QIODevice::WriteOnly))
            f.resize(size);
    }
    FileTransferServer::Options so;
    so.bindAddress = QHostAddress::LocalHost;
    so.rootPath = served.path();
    so.homePath = served.path(); // the panel opens there, not in this machine's home
    FileTransferServer fileServer(so);
    const QString fileError = QCoro::waitFor(fileServer.start());
    if (!fileError.isEmpty())
        fprintf(stderr, "no file server (%s): the files panel shows the unreachable PC\n", qPrintable(fileError));

    test::ShotStage stage;
    if (!stage.start())
        return 1;
    TrackpadScreen &screen = *stage.screen;

    screen._openToolbox();
    QTest::qWait(200); // stays: the sheet slides in before the shot
    screen.grab().save(folder + QStringLiteral("/tool_toolbox.png"));
    for (const PhoneTool &entry : phoneTools()) {
        const TWTool tool = entry.id;
        screen._openToolbox();
        for (ToolCell *cell : static_cast<ToolboxSheet *>(screen.toolbox())->cells())
            if (cell->label() == toolLabel(tool))
                QTest::mouseClick(cell, Qt::LeftButton);
        QTest::qWait(300); // stays: the tool opens with an animation before the shot
        if (tool == TWTool::files)
            QTest::qWait(700); // stays: the listing arrives over loopback
        screen.grab().save(folder + QStringLiteral("/tool_") + toolLabel(tool).toLower() + QStringLiteral(".png"));
    }
    return 0;
}
