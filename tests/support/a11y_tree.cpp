/*
 * Runs a private dbus-daemon that serves both as a session bus and as the accessibility bus, and
 * reads the AT-SPI tree that programs started with addTo publish on it. The constructor writes a
 * bus configuration into a temporary folder, starts the daemon and connects under a unique
 * connection name. It then answers org.a11y.Bus's GetAddress with the bus's own address, so a Qt
 * program that asks its session bus for the accessibility bus is pointed back to the same one.
 * find, window and dump each run a fresh walk. walk lists the unique bus names, descends from each
 * program's root with GetChildren and hands each showing element, built by describe, to a callback
 * that can stop the walk.
 */
#include "a11y_tree.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QUuid>
#include <functional>

namespace tw::test {

namespace {

// Object path where a program's AT-SPI tree begins; walk starts each program's descent here.
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kAccessible = QStringLiteral("org.a11y.atspi.Accessible");
const QString kComponent = QStringLiteral("org.a11y.atspi.Component");
// Bits of the first word of AT-SPI's state set.
constexpr int kStateFocused = 12;
constexpr int kStateShowing = 25;
// A walk never runs away on a tree that changes under it.
constexpr int kMaxDepth = 40;
constexpr int kMaxNodes = 4000;

// One accessible object: the unique bus name of the program that owns it and its object path.
struct Ref {
    QString service;
    QString path;
};

// Every AT-SPI request goes through here and blocks for at most 5000 ms; a timeout comes back as
// an error reply, which answered rejects.
QDBusMessage call(const QDBusConnection &bus, const Ref &ref, const QString &interface, const QString &method,
                  const QVariantList &args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(ref.service, ref.path, interface, method);
    m.setArguments(args);
    return bus.call(m, QDBus::Block, 5000);
}

// Error replies and replies without arguments count alike as no answer, so callers may read
// arguments().at(0) once this holds.
bool answered(const QDBusMessage &reply) { return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty(); }

// Reads GetChildren's array of (bus name, object path) structures into Refs; an unanswered call
// gives an empty list, which ends the descent at this node.
QList<Ref> childrenOf(const QDBusConnection &bus, const Ref &ref)
{
    QList<Ref> out;
    const QDBusMessage reply = call(bus, ref, kAccessible, QStringLiteral("GetChildren"));
    if (!answered(reply))
        return out;
    const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        QString service;
        QDBusObjectPath path;
        arg.beginStructure();
        arg >> service >> path;
        arg.endStructure();
        out.append({service, path.path()});
    }
    arg.endArray();
    return out;
}

// Builds a Node from up to five calls. State comes first: an element that is not showing returns
// with only showing and focused set, which skips the name, description, role and extents calls for
// hidden elements.
A11yTree::Node describe(const QDBusConnection &bus, const Ref &ref)
{
    A11yTree::Node node;
    QDBusMessage reply = call(bus, ref, kAccessible, QStringLiteral("GetState"));
    if (answered(reply)) {
        const QList<uint> states = qdbus_cast<QList<uint>>(reply.arguments().at(0));
        // value(0) is 0 when the set is empty, so a node with no state words counts as neither
        // showing nor focused.
        const uint low = states.value(0);
        node.showing = low & (1u << kStateShowing);
        node.focused = low & (1u << kStateFocused);
    }
    if (!node.showing)
        return node; // the walk goes no further here
    // Name and Description are read through the standard Properties interface; a failed Get leaves
    // the field empty.
    auto property = [&](const QString &name) {
        const QDBusMessage r = call(bus, ref, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                    {kAccessible, name});
        return answered(r) ? r.arguments().at(0).value<QDBusVariant>().variant().toString() : QString();
    };
    node.name = property(QStringLiteral("Name"));
    node.description = property(QStringLiteral("Description"));
    reply = call(bus, ref, kAccessible, QStringLiteral("GetRoleName"));
    if (answered(reply))
        node.role = reply.arguments().at(0).toString();
    reply = call(bus, ref, kComponent, QStringLiteral("GetExtents"), {QVariant::fromValue(uint(0)) /* screen */});
    if (answered(reply)) {
        // GetExtents answers one structure of four ints (x, y, width, height) in screen
        // coordinates because of the 0 passed above; on failure extents stays a null QRect.
        const QDBusArgument arg = reply.arguments().at(0).value<QDBusArgument>();
        int x = 0, y = 0, w = 0, h = 0;
        arg.beginStructure();
        arg >> x >> y >> w >> h;
        arg.endStructure();
        node.extents = QRect(x, y, w, h);
    }
    return node;
}

// Calls visit for every showing element of every program on the bus, with
// the name of the top-level window it sits in and its depth below it (0 for
// the window itself); stops when visit says so.
void walk(const QDBusConnection &bus,
          const std::function<bool(const A11yTree::Node &, const QString &window, int depth)> &visit)
{
    // Without an interface to the bus daemon there are no names, and the walk visits nothing.
    const QStringList names = bus.interface() ? bus.interface()->registeredServiceNames().value() : QStringList();
    // seen counts every child looked at, hidden ones too, across all programs; once it passes
    // kMaxNodes each pending loop returns at its next child, so the whole walk winds down.
    int seen = 0;
    bool done = false;
    std::function<void(const Ref &, const QString &, int)> descend = [&](const Ref &ref, const QString &window,
                                                                         int depth) {
        for (const Ref &child : childrenOf(bus, ref)) {
            if (done || ++seen > kMaxNodes)
                return;
            const A11yTree::Node node = describe(bus, child);
            if (!node.showing)
                continue; // nor is anything inside it
            // Children of a root are the top-level windows, so at depth 0 the element's own name
            // becomes the window handed to everything below it.
            const QString inWindow = depth == 0 ? node.name : window;
            // A true from visit sets done, which ends this loop, every enclosing loop and the
            // service loop.
            if (visit(node, inWindow, depth)) {
                done = true;
                return;
            }
            // Depths 0 through kMaxDepth are visited; deeper elements are never described.
            if (depth < kMaxDepth)
                descend(child, inWindow, depth + 1);
        }
    };
    for (const QString &service : names) {
        // Only unique ':' names are walked, so a program that also owns a well-known name is read
        // once; this tree's own connection, which only offers the launcher, is skipped.
        if (!service.startsWith(QLatin1Char(':')) || service == bus.baseService())
            continue;
        descend({service, kRootPath}, QString(), 0);
        if (done)
            return;
    }
}

} // namespace

// What a desktop session's accessibility launcher offers: the address of
// the bus the programs publish on. Here it is the same private bus.
class A11yTree::Launcher : public QDBusVirtualObject {
public:
    explicit Launcher(QString address) : m_address(std::move(address)) {}
    QString introspect(const QString &) const override { return {}; }
    // Answers GetAddress on any interface with the stored address; any other member returns false
    // and is left unhandled.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        if (message.member() != QLatin1String("GetAddress"))
            return false;
        return connection.send(message.createReply(m_address));
    }

private:
    QString m_address;
};

// Each failing step stores a message in m_error and returns with m_ok false, so find and window
// return nothing found and dump returns the message.
A11yTree::A11yTree() : m_daemon(std::make_unique<QProcess>())
{
    if (!m_folder.isValid()) {
        m_error = QStringLiteral("no folder for the bus");
        return;
    }
    // Only what the tree needs: no service folders, anyone of this user may talk.
    QFile config(m_folder.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly)) {
        m_error = QStringLiteral("cannot write the bus configuration");
        return;
    }
    // The daemon listens on a unix socket in a directory inside m_folder, so the bus lives in the
    // folder that the destructor's member teardown removes.
    config.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 "<busconfig><type>session</type>"
                 "<listen>unix:dir=" + m_folder.path().toUtf8() + "</listen>"
                 "<auth>EXTERNAL</auth>"
                 "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                 "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
    config.close();
    // --nofork keeps the daemon a child that terminate can stop; --print-address makes it write
    // its address, ended by a newline, on standard output.
    m_daemon->start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                    QStringLiteral("--nofork"), QStringLiteral("--print-address")});
    if (!m_daemon->waitForStarted(5000)) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon->errorString();
        return;
    }
    QByteArray address;
    // The address may arrive in pieces; reading stops at the first newline, or once 10 s pass with
    // nothing new.
    while (!address.contains('\n') && m_daemon->waitForReadyRead(10000))
        address += m_daemon->readAllStandardOutput();
    m_address = QString::fromUtf8(address.trimmed());
    if (m_address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon printed no address");
        return;
    }
    // Qt shares connections by name, so a name of its own per instance keeps two trees in one
    // process on separate connections.
    m_connectionName = QStringLiteral("a11y-tree-") + QUuid::createUuid().toString(QUuid::Id128);
    QDBusConnection bus = QDBusConnection::connectToBus(m_address, m_connectionName);
    if (!bus.isConnected()) {
        m_error = QStringLiteral("cannot connect to ") + m_address;
        return;
    }
    // The bus keeps only a pointer to the launcher, so it must outlive its registration; the
    // destructor unregisters it before m_launcher is destroyed.
    m_launcher = std::make_unique<Launcher>(m_address);
    if (!bus.registerVirtualObject(QStringLiteral("/org/a11y/bus"), m_launcher.get())
        || !bus.registerService(QStringLiteral("org.a11y.Bus"))) {
        m_error = QStringLiteral("cannot offer org.a11y.Bus: ") + bus.lastError().message();
        return;
    }
    m_ok = true;
}

// Members are destroyed after this body in reverse order of declaration: the launcher is freed
// only after being unregistered here, and the temporary folder, declared first, goes only after
// the daemon has stopped.
A11yTree::~A11yTree()
{
    if (!m_connectionName.isEmpty()) {
        QDBusConnection(m_connectionName).unregisterObject(QStringLiteral("/org/a11y/bus"));
        QDBusConnection::disconnectFromBus(m_connectionName);
    }
    if (m_daemon->state() != QProcess::NotRunning) {
        // A polite terminate first, then kill if the daemon has not ended within 3 s.
        m_daemon->terminate();
        if (!m_daemon->waitForFinished(3000)) {
            m_daemon->kill();
            m_daemon->waitForFinished(3000);
        }
    }
}

void A11yTree::addTo(QProcessEnvironment &env) const
{
    // Qt's bridge asks the session bus's org.a11y.Bus for the bus to publish
    // on. (Qt 6.4 misses its own start when AT_SPI_BUS_ADDRESS names the bus
    // directly: the bridge connects to the signal after it was sent.)
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    env.remove(QStringLiteral("AT_SPI_BUS_ADDRESS"));
    // Makes the program's bridge publish its tree even though no screen reader asked for it.
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
}

A11yTree::Node A11yTree::find(const QString &name, const QString &role, const QString &window)
{
    // An empty name matches every element. A named element must match exactly; one with no name is
    // matched by its description, e.g. an icon-only button with name '' and description 'Settings'
    // is found by find("Settings").
    return findWhere([&name](const Node &node) {
        return name.isEmpty() || node.name == name || (node.name.isEmpty() && node.description == name);
    }, role, window);
}

A11yTree::Node A11yTree::find(const QRegularExpression &name, const QString &role, const QString &window)
{
    // Only the name is matched, never the description; the pattern may match anywhere in the name
    // unless it is anchored.
    return findWhere([&name](const Node &node) { return name.match(node.name).hasMatch(); }, role, window);
}

// Returns the first element in walk order (programs as the bus lists them, then depth first) that
// passes named, role and window; found stays false when none does or the tree is not ok.
A11yTree::Node A11yTree::findWhere(const std::function<bool(const Node &)> &named, const QString &role,
                                   const QString &window)
{
    Node result;
    if (!m_ok)
        return result;
    walk(QDBusConnection(m_connectionName), [&](const Node &node, const QString &inWindow, int) {
        if (!named(node) || (!role.isEmpty() && node.role != role) || (!window.isEmpty() && inWindow != window))
            return false;
        result = node;
        result.found = true;
        return true;
    });
    return result;
}

// Only depth-0 elements, the top-level windows, are compared, by exact name.
A11yTree::Node A11yTree::window(const QString &name)
{
    Node result;
    if (!m_ok)
        return result;
    walk(QDBusConnection(m_connectionName), [&](const Node &node, const QString &, int depth) {
        if (depth != 0 || node.name != name)
            return false;
        result = node;
        result.found = true;
        return true;
    });
    return result;
}

QString A11yTree::dump()
{
    QString out;
    if (!m_ok)
        return m_error;
    walk(QDBusConnection(m_connectionName), [&out](const Node &node, const QString &window, int) {
        // The three strings are substituted in a single pass, so a '%' in a role, name or
        // description is not taken as a placeholder by that call.
        out += QStringLiteral("%1 '%2' (%3) %4,%5 %6x%7 in '%8'\n")
                   .arg(node.role, node.name, node.description)
                   .arg(node.extents.x())
                   .arg(node.extents.y())
                   .arg(node.extents.width())
                   .arg(node.extents.height())
                   .arg(window);
        return false;
    });
    return out;
}

} // namespace tw::test
