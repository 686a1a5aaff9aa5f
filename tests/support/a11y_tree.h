#pragma once
// What a screen reader sees of a real program: its accessibility tree, read
// over a private AT-SPI bus. End-to-end tests find a button by its text (or
// accessible name) and click where it is drawn, so a layout change breaks
// them only when it breaks the program.

#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace tw::test {

class A11yTree {
public:
    // Starts a private bus (dbus-daemon) in a folder of its own; ok() tells.
    A11yTree();
    ~A11yTree();
    A11yTree(const A11yTree &) = delete;
    A11yTree &operator=(const A11yTree &) = delete;

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }

    // A Qt program started with this environment publishes its widgets here
    // (it also becomes the program's session bus, with nothing else on it).
    void addTo(QProcessEnvironment &env) const;

    struct Node {
        QString name;
        QString description; // the tooltip, for buttons that only show an icon
        QString role;   // "push button", "text", "dialog", …
        QRect extents;  // on the X screen
        bool showing = false;
        bool focused = false;
        bool found = false;
    };
    // The first showing element with this accessible name, or without a name
    // and with this description (any name when empty; and role, when
    // given) in any program on the bus, below the top-level window named
    // window when one is given. found is false when there is none yet.
    Node find(const QString &name, const QString &role = {}, const QString &window = {});
    // The same with the name matched by a pattern (for names that hold more
    // than the test knows, such as a host name).
    Node find(const QRegularExpression &name, const QString &role = {}, const QString &window = {});
    // The showing top-level window with this name (its title).
    Node window(const QString &name);
    // Every showing element, one "role 'name' x,y wxh" per line, for failure messages.
    QString dump();

private:
    class Launcher;
    Node findWhere(const std::function<bool(const Node &)> &named, const QString &role, const QString &window);

    QTemporaryDir m_folder;
    std::unique_ptr<Launcher> m_launcher;
    std::unique_ptr<QProcess> m_daemon;
    QString m_address;
    QString m_connectionName;
    bool m_ok = false;
    QString m_error;
};

} // namespace tw::test
