#pragma once

#include <QByteArray>
#include <QString>

namespace tw {

// The platform's launch-at-login mechanism: register, unregister, query.
class AutoStartBackend {
public:
    virtual ~AutoStartBackend() = default;
    // Which application to launch: its name and the executable's path.
    virtual void setup(const QString &appName, const QString &appPath) = 0;
    // Whether an entry is in place; false with *error set when it cannot tell.
    virtual bool isRegistered(QString *error = nullptr) const = 0;
    // "" on success, else the error.
    virtual QString registerApp() = 0;
    virtual QString unregisterApp() = 0;
};

// Linux: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/tarnwick.desktop
// (~/.config/autostart when XDG_CONFIG_HOME is unset or relative).
class XdgAutoStartBackend final : public AutoStartBackend {
public:
    // autostartDir empty: resolved from the environment at each call.
    explicit XdgAutoStartBackend(QString autostartDir = {});

    void setup(const QString &appName, const QString &appPath) override;
    bool isRegistered(QString *error = nullptr) const override;
    QString registerApp() override;
    QString unregisterApp() override;

    QString entryPath() const;
    // The entry's text for this application.
    static QByteArray desktopEntry(const QString &appName, const QString &appPath);
    // Exec= value: the path quoted and escaped so no character in it can act
    // as a field code, argument separator or shell syntax.
    static QString execValue(const QString &appPath);

    static inline const QString fileName = QStringLiteral("tarnwick.desktop");

private:
    QString m_dir;
    QString m_appName = QStringLiteral("Tarnwick");
    QString m_appPath;
};

// macOS: a per-user LaunchAgent, ~/Library/LaunchAgents/<label>.plist, that
// runs the application at login.
class LaunchAgentBackend final : public AutoStartBackend {
public:
    // homeDir empty: $HOME at each call.
    explicit LaunchAgentBackend(QString homeDir = {});

    void setup(const QString &appName, const QString &appPath) override;
    bool isRegistered(QString *error = nullptr) const override;
    QString registerApp() override;
    QString unregisterApp() override;

    QString plistPath() const;
    static QByteArray plist(const QString &label, const QString &appPath);

    static inline const QString label = QStringLiteral("com.tarnwick.app");

private:
    QString m_home;
    QString m_appPath;
};

// This platform's backend: a LaunchAgent on macOS, an XDG entry elsewhere.
AutoStartBackend *platformAutoStartBackend();

} // namespace tw
