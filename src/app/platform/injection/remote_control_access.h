#pragma once

#include <QObject>
#include <QString>

namespace tw {

// Whether the desktop lets us post input, for backends that must ask the
// person first (the Wayland portal). X11 and macOS never leave notNeeded.
// The backend writes it; the server screen shows it and can ask again.
class RemoteControlAccess : public QObject {
    Q_OBJECT
public:
    enum class State {
        notNeeded, // nothing to ask
        waiting,   // the desktop is asking the person; input is held back
        granted,
        refused,   // the person said no (or the dialog was dismissed)
        failed,    // the portal is missing, went away or answered an error
    };
    Q_ENUM(State)

    static RemoteControlAccess &instance();

    State state() const { return m_state; }
    // Why access is not there, for refused and failed.
    QString reason() const { return m_reason; }

    void setState(State state, const QString &reason = {});
    // Asks the backend to ask the person once more.
    void askAgain() { emit askAgainRequested(); }

signals:
    void changed();
    void askAgainRequested();

private:
    State m_state = State::notNeeded;
    QString m_reason;
};

} // namespace tw
