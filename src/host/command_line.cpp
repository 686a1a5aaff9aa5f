#include "command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>

namespace tw::host {

namespace {

QString programName(const QStringList &arguments)
{
    const QString name = arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    return name.isEmpty() ? QStringLiteral("tarnwick") : name;
}

// QApplication takes its own options (-platform xcb, -style …) from the same
// argument list; they are accepted here and left to it.
QList<QCommandLineOption> toolkitOptions()
{
    QList<QCommandLineOption> options;
    for (const char *name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
                             "geometry", "qwindowgeometry", "style", "stylesheet", "qwindowtitle",
                             "qwindowicon", "session", "name", "title", "visual"}) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    for (const char *name : {"reverse", "widgetcount", "nograb", "dograb", "sync"}) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    return options;
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine result;
    const QString program = programName(arguments);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Tarnwick turns a phone into a wireless trackpad and keyboard for this computer."));
    // Qt's own options are single-dash words (-platform, -style).
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption headless(
        QStringLiteral("headless"),
        QStringLiteral("Serve the phone without a window, as when no display is available."));
    parser.addOption(headless);
    parser.addOptions(toolkitOptions());

    if (!parser.parse(arguments)) {
        result.finished = true;
        result.exitCode = usageExitCode;
        result.text = program + QStringLiteral(": ") + parser.errorText() + u'\n'
                      + QStringLiteral("Try '") + program + QStringLiteral(" --help' for more information.\n");
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.finished = true;
        result.exitCode = usageExitCode;
        result.text = program + QStringLiteral(": unexpected argument '")
                      + parser.positionalArguments().first() + QStringLiteral("'\n")
                      + QStringLiteral("Try '") + program + QStringLiteral(" --help' for more information.\n");
        return result;
    }
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        result.finished = true;
        // The parser's help names the running binary; ours reads the same
        // wherever it is installed.
        QString text = parser.helpText();
        const int firstLineEnd = text.indexOf(u'\n');
        text.replace(0, firstLineEnd, QStringLiteral("Usage: ") + program + QStringLiteral(" [options]"));
        result.text = text;
        return result;
    }
    if (parser.isSet(version)) {
        result.finished = true;
        result.text = QStringLiteral("Tarnwick ") + QStringLiteral(TW_VERSION) + u'\n';
        return result;
    }
    result.headless = parser.isSet(headless);
    return result;
}

void applyCommandLine(const CommandLine &commandLine)
{
    if (commandLine.finished) {
        const QByteArray text = commandLine.text.toLocal8Bit();
        std::FILE *stream = commandLine.exitCode == 0 ? stdout : stderr;
        std::fwrite(text.constData(), 1, size_t(text.size()), stream);
        std::fflush(stream);
        return;
    }
    if (commandLine.headless)
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace tw::host
