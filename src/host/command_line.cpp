/*
 * Turns the program's argument list into a CommandLine before any QApplication exists, prints what
 * a finished parse produced, and carries out --trust. parseCommandLine checks parse errors, stray
 * positional arguments, help, version, then --headless and --trust, in that order, and returns at
 * the first one that ends the program. applyCommandLine has to run before the QApplication is
 * built, because it may pick the platform plugin through the environment. trustPhone is used only
 * when the parse left trustAddress set.
 */
#include "command_line.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFileInfo>
#include <cstdio>

#include "platform/preferences_store.h"
#include "desktop/trusted_phones.h"

namespace tw::host {

namespace {

// Base name of argv[0], used in every message. It falls back to "tarnwick" when the list is empty
// or the first entry has no file name; for example "/usr/bin/" gives an empty name.
QString programName(const QStringList &arguments)
{
    const QString name = arguments.isEmpty() ? QString() : QFileInfo(arguments.first()).fileName();
    return name.isEmpty() ? QStringLiteral("tarnwick") : name;
}

// QApplication takes its own options (-platform xcb, -style …) from the same
// argument list; they are accepted here and left to it.
QList<QCommandLineOption> toolkitOptions()
{
    // Value-taking toolkit options: registering them keeps parse() from rejecting them as unknown,
    // and hiding them keeps --help limited to the program's own options.
    QList<QCommandLineOption> options;
    for (const char *name : {"platform", "platformpluginpath", "platformtheme", "plugin", "display",
                             "geometry", "qwindowgeometry", "style", "stylesheet", "qwindowtitle",
                             "qwindowicon", "session", "name", "title", "visual"}) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        options << option;
    }
    // Toolkit switches that take no value, registered and hidden the same way.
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
    const QCommandLineOption trust(
        QStringLiteral("trust"),
        QStringLiteral("Let the phone at this IPv4 address connect without being asked about, then exit."),
        QStringLiteral("address"));
    parser.addOption(trust);
    // Added after the program's own options; without them an argument such as "-style fusion"
    // would make parse() fail.
    parser.addOptions(toolkitOptions());

    // Any parse failure, such as an unknown option or a missing value, ends with usageExitCode (2)
    // and a hint line, so the text goes to stderr.
    if (!parser.parse(arguments)) {
        result.finished = true;
        result.exitCode = usageExitCode;
        result.text = program + QStringLiteral(": ") + parser.errorText() + u'\n'
                      + QStringLiteral("Try '") + program + QStringLiteral(" --help' for more information.\n");
        return result;
    }
    // The program takes no positional arguments; only the first stray one is named in the message.
    if (!parser.positionalArguments().isEmpty()) {
        result.finished = true;
        result.exitCode = usageExitCode;
        result.text = program + QStringLiteral(": unexpected argument '")
                      + parser.positionalArguments().first() + QStringLiteral("'\n")
                      + QStringLiteral("Try '") + program + QStringLiteral(" --help' for more information.\n");
        return result;
    }
    // Checked by name as well, so --help-all ends the program the same way --help does.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        result.finished = true;
        // The parser's help names the running binary; ours reads the same
        // wherever it is installed.
        QString text = parser.helpText();
        // Only the text before the first newline, the parser's usage line, is replaced; the option
        // list after it is kept.
        const int firstLineEnd = text.indexOf(u'\n');
        text.replace(0, firstLineEnd, QStringLiteral("Usage: ") + program + QStringLiteral(" [options]"));
        result.text = text;
        return result;
    }
    if (parser.isSet(version)) {
        result.finished = true;
        // TW_VERSION is a string macro from the build; the exit code stays 0, so applyCommandLine
        // writes this to stdout.
        result.text = QStringLiteral("Tarnwick ") + QStringLiteral(TW_VERSION) + u'\n';
        return result;
    }
    // Both --headless and --trust can be set at once; the caller decides which one is acted on.
    result.headless = parser.isSet(headless);
    if (parser.isSet(trust)) {
        const QString value = parser.value(trust);
        // normalizedIPv4 yields nothing for text that is not a dotted IPv4 address; what gets
        // stored is its normalized form, not the raw argument.
        const std::optional<QString> address = TrustedPhones::normalizedIPv4(value);
        if (!address) {
            result.finished = true;
            result.exitCode = usageExitCode;
            result.text = program + QStringLiteral(": '") + value
                          + QStringLiteral("' is not an IPv4 address; give the phone's address as four numbers, "
                                           "for example 192.168.1.20\n");
            return result;
        }
        result.trustAddress = *address;
    }
    return result;
}

void applyCommandLine(const CommandLine &commandLine)
{
    if (commandLine.finished) {
        // Encoded in the local 8-bit encoding for the terminal; exit code 0 (help, version) goes
        // to stdout, every error to stderr.
        const QByteArray text = commandLine.text.toLocal8Bit();
        std::FILE *stream = commandLine.exitCode == 0 ? stdout : stderr;
        std::fwrite(text.constData(), 1, size_t(text.size()), stream);
        // Flushed because the caller returns from main right after this.
        std::fflush(stream);
        return;
    }
    // Must happen before the QApplication is constructed, since the platform plugin is chosen from
    // this variable when it loads.
    if (commandLine.headless)
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

int trustPhone(const QString &address)
{
    // Default-constructed store, unlike the phone program, which passes its own file.
    SettingsPreferencesStore store;
    TrustedPhones trusted(&store);
    QString error;
    // On failure the error text from add() is printed and 1 is returned, a code distinct from
    // usageExitCode.
    if (!trusted.add(address, &error)) {
        std::fprintf(stderr, "tarnwick: could not trust %s: %s\n", qPrintable(address), qPrintable(error));
        return 1;
    }
    std::printf("%s may now connect without being asked about.\n", qPrintable(address));
    std::fflush(stdout);
    return 0;
}

} // namespace tw::host
