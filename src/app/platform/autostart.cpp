/*
 * Starts the app at login: on macOS through a LaunchAgent property list in the user's Library,
 * elsewhere through an XDG autostart desktop entry. Each backend keeps the app's path from setup
 * and writes, checks or removes one file; registering without a path fails.
 * platformAutoStartBackend picks one backend at build time and returns a single instance kept for
 * the process's life.
 */
#include "platform/autostart.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace tw {

namespace {

QString writeFile(const QString &path, const QByteArray &content)
{
    // The parent directory is made first, so a missing autostart or LaunchAgents folder is not an
    // error.
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return QStringLiteral("Could not create ") + QFileInfo(path).absolutePath();
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // write leaves the old file as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    file.write(content);
    // Write errors are reported at commit, so the result of write is not checked.
    if (!file.commit())
        return file.errorString();
    return {};
}

QString removeFile(const QString &path)
{
    QFile file(path);
    // A file that is not there counts as removed.
    if (!file.exists())
        return {};
    if (!file.remove())
        return file.errorString();
    return {};
}

QString xmlEscaped(const QString &s) { return s.toHtmlEscaped(); }

QString homeDir()
{
    const QString home = qEnvironmentVariable("HOME");
    // HOME wins when set; Qt's home path is used only if it is empty.
    return home.isEmpty() ? QDir::homePath() : home;
}

} // namespace

// --- XDG autostart -----------------------------------------------------------

XdgAutoStartBackend::XdgAutoStartBackend(QString autostartDir) : m_dir(std::move(autostartDir)) {}

void XdgAutoStartBackend::setup(const QString &appName, const QString &appPath)
{
    m_appName = appName;
    m_appPath = appPath;
}

QString XdgAutoStartBackend::entryPath() const
{
    QString dir = m_dir;
    if (dir.isEmpty()) {
        const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
        // XDG base directory rules ignore relative values.
        const QString base = QDir::isAbsolutePath(config) ? config : homeDir() + QStringLiteral("/.config");
        dir = base + QStringLiteral("/autostart");
    }
    // A directory given at construction is used as it is.
    return QDir(dir).filePath(fileName);
}

QString XdgAutoStartBackend::execValue(const QString &appPath)
{
    // Inside double quotes, ", `, $ and \ take a backslash; % is doubled so
    // it cannot form a field code. The string value itself then escapes
    // every backslash once more.
    QString quoted;
    for (const QChar c : appPath) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        if (c == u'%') {
            quoted += QStringLiteral("%%");
            continue;
        }
        quoted += c;
    }
    quoted = u'"' + quoted + u'"';
    // Example: a path /a$b becomes "/a\$b" inside the quotes and then "/a\\$b" in the file; 50%
    // becomes "50%%".
    quoted.replace(u'\\', QStringLiteral("\\\\"));
    return quoted;
}

QByteArray XdgAutoStartBackend::desktopEntry(const QString &appName, const QString &appPath)
{
    auto line = [](const QString &s) {
        QString v = s;
        // Line breaks become spaces, so a value cannot start a key of its own.
        v.replace(u'\n', u' ').replace(u'\r', u' ');
        return v;
    };
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=") + line(appName) + u'\n';
    text += QStringLiteral("Comment=Turn your phone into a trackpad for your PC.\n");
    text += QStringLiteral("Exec=") + line(execValue(appPath)) + u'\n';
    text += QStringLiteral("Icon=tarnwick\n");
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

bool XdgAutoStartBackend::isRegistered(QString *error) const
{
    QFile file(entryPath());
    if (!file.exists())
        return false;
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    // An entry the desktop's own settings switched off does not count.
    while (!file.atEnd()) {
        // Lines are read at most 4096 bytes at a time and compared without surrounding whitespace.
        const QByteArray l = file.readLine(4096).trimmed();
        if (l == "Hidden=true" || l == "X-GNOME-Autostart-enabled=false")
            return false;
    }
    return true;
}

QString XdgAutoStartBackend::registerApp()
{
    if (m_appPath.isEmpty())
        return QStringLiteral("application path unknown");
    return writeFile(entryPath(), desktopEntry(m_appName, m_appPath));
}

QString XdgAutoStartBackend::unregisterApp() { return removeFile(entryPath()); }

// --- macOS LaunchAgent -------------------------------------------------------

LaunchAgentBackend::LaunchAgentBackend(QString homeDir) : m_home(std::move(homeDir)) {}

void LaunchAgentBackend::setup(const QString &, const QString &appPath) { m_appPath = appPath; }

QString LaunchAgentBackend::plistPath() const
{
    const QString home = m_home.isEmpty() ? homeDir() : m_home;
    // The file name is the label followed by .plist.
    return home + QStringLiteral("/Library/LaunchAgents/") + label + QStringLiteral(".plist");
}

QByteArray LaunchAgentBackend::plist(const QString &label, const QString &appPath)
{
    QString text;
    text += QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    text += QStringLiteral("<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n");
    text += QStringLiteral("<plist version=\"1.0\">\n<dict>\n");
    // Label and path are escaped so characters such as & or < keep the XML well formed.
    text += QStringLiteral("\t<key>Label</key>\n\t<string>") + xmlEscaped(label) + QStringLiteral("</string>\n");
    text += QStringLiteral("\t<key>ProgramArguments</key>\n\t<array>\n\t\t<string>") + xmlEscaped(appPath)
        + QStringLiteral("</string>\n\t</array>\n");
    text += QStringLiteral("\t<key>RunAtLoad</key>\n\t<true/>\n");
    text += QStringLiteral("\t<key>ProcessType</key>\n\t<string>Interactive</string>\n");
    text += QStringLiteral("</dict>\n</plist>\n");
    return text.toUtf8();
}

// Any file at the path counts; its content is not read.
bool LaunchAgentBackend::isRegistered(QString *) const { return QFileInfo::exists(plistPath()); }

QString LaunchAgentBackend::registerApp()
{
    if (m_appPath.isEmpty())
        return QStringLiteral("application path unknown");
    return writeFile(plistPath(), plist(label, m_appPath));
}

QString LaunchAgentBackend::unregisterApp() { return removeFile(plistPath()); }

AutoStartBackend *platformAutoStartBackend()
{
#ifdef Q_OS_MACOS
    // A function-local static, built on the first call.
    static LaunchAgentBackend backend;
#else
    static XdgAutoStartBackend backend;
#endif
    return &backend;
}

} // namespace tw
