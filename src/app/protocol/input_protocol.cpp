/*
 * Turns input events into the JSON datagrams the phone sends, and decodes those datagrams back
 * into MouseEvent values on the desktop. One table, kindNames, pairs each Kind with its wire text,
 * and both directions go through it: wireName when building packets and kindOf when reading them.
 * On the receiving side, decode checks UTF-8, parses the JSON and requires an object. fromJson
 * then validates every member and calls the factory for the kind. Each MouseEvent holds a variant
 * payload, and the typed accessors return the alternative that belongs to its kind.
 */
#include "protocol/input_protocol.h"

#include "core/json_text.h"
#include "core/utf8.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>

namespace tw {

// Fixed notation keeps exponents off the wire: fixed(0.5, 3) gives "0.500" and fixed(1e-7, 2)
// gives "0.00".
QString TWProtocol::fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

namespace {

using Kind = MouseEvent::Kind;

// The wire's kinds, here and nowhere else.
struct KindName {
    Kind kind;
    QLatin1String text;
};
// Wire texts must stay distinct, because kindOf returns the first matching entry and wireName the
// first entry for a kind. Kind::other has no entry, so it maps to empty text, and any unknown text
// maps to other.
constexpr KindName kindNames[] = {
    {Kind::move, QLatin1String("m")},       {Kind::scroll, QLatin1String("s")},
    {Kind::scrollEnd, QLatin1String("se")}, {Kind::click, QLatin1String("c")},
    {Kind::buttonDown, QLatin1String("d")}, {Kind::buttonUp, QLatin1String("u")},
    {Kind::zoom, QLatin1String("z")},       {Kind::keyPress, QLatin1String("k")},
    {Kind::keyDown, QLatin1String("kd")},   {Kind::keyUp, QLatin1String("ku")},
};

// Scans the ten entries in order, so "kd" gives keyDown, while "x" or an empty string falls
// through to other rather than to an error.
Kind kindOf(const QString &text)
{
    for (const KindName &k : kindNames) {
        if (text == k.text)
            return k.kind;
    }
    return Kind::other;
}

// Shared by the three motion packets, with decimals setting the precision: movePacket(3, -1.5)
// yields {"t":"m","dx":3.00,"dy":-1.50}.
QString xyPacket(Kind kind, double dx, double dy, int decimals)
{
    return QStringLiteral(R"({"t":"%1","dx":%2,"dy":%3})")
        .arg(MouseEvent::wireName(kind), TWProtocol::fixed(dx, decimals), TWProtocol::fixed(dy, decimals));
}

} // namespace

// Returns an empty string only for other, the one kind with no table entry.
QString MouseEvent::wireName(Kind kind)
{
    for (const KindName &k : kindNames) {
        if (k.kind == kind)
            return k.text;
    }
    return {};
}

QString TWProtocol::movePacket(double dx, double dy) { return xyPacket(Kind::move, dx, dy, 2); }
QString TWProtocol::scrollPacket(double dx, double dy) { return xyPacket(Kind::scroll, dx, dy, 2); }
// A fling's velocity gets three decimals where move and scroll get two, and it travels in the same
// dx and dy members.
QString TWProtocol::scrollEndPacket(double vx, double vy) { return xyPacket(Kind::scrollEnd, vx, vy, 3); }

QString TWProtocol::clickPacket(const QString &button)
{
    // jsonString supplies the button name as a ready string literal, which is why %2 has no quotes
    // around it in the template.
    return QStringLiteral(R"({"t":"%1","btn":%2})").arg(MouseEvent::wireName(Kind::click), jsonString(button));
}

QString TWProtocol::zoomPacket(double delta)
{
    return QStringLiteral(R"({"t":"%1","delta":%2})").arg(MouseEvent::wireName(Kind::zoom), fixed(delta, 3));
}

QString TWProtocol::keyPacket(const QString &key, const QStringList &modifiers)
{
    // Builds the JSON array by hand, so {"shift","cmd"} becomes ["shift","cmd"] and an empty list
    // gives [].
    QString mods = QStringLiteral("[");
    for (qsizetype i = 0; i < modifiers.size(); ++i) {
        if (i)
            mods += QLatin1Char(',');
        mods += jsonString(modifiers[i]);
    }
    mods += QLatin1Char(']');
    return QStringLiteral(R"({"t":"%1","key":%2,"mod":%3})")
        .arg(MouseEvent::wireName(Kind::keyPress), jsonString(key), mods);
}

// --- the decoded event ----------------------------------------------------------

MouseEvent MouseEvent::move(double dx, double dy) { return {Kind::move, Motion{dx, dy}}; }
MouseEvent MouseEvent::scroll(double dx, double dy) { return {Kind::scroll, Motion{dx, dy}}; }
MouseEvent MouseEvent::scrollEnd(double vx, double vy) { return {Kind::scrollEnd, Motion{vx, vy}}; }
MouseEvent MouseEvent::click(const QString &button) { return {Kind::click, Button{button}}; }
MouseEvent MouseEvent::buttonDown(const QString &button) { return {Kind::buttonDown, Button{button}}; }
MouseEvent MouseEvent::buttonUp(const QString &button) { return {Kind::buttonUp, Button{button}}; }
MouseEvent MouseEvent::zoom(double delta) { return {Kind::zoom, Pinch{delta}}; }
MouseEvent MouseEvent::keyPress(const QString &key, const QStringList &modifiers)
{
    return {Kind::keyPress, Key{key, modifiers}};
}
MouseEvent MouseEvent::keyDown(const QString &key) { return {Kind::keyDown, Key{key, {}}}; }
MouseEvent MouseEvent::keyUp(const QString &key) { return {Kind::keyUp, Key{key, {}}}; }

namespace {

// Returns the stored alternative when it is a T. Otherwise it asserts in debug builds and, in
// release builds, returns a reference to a default-constructed static T, so the caller never holds
// a dangling reference.
template <typename T>
const T &payloadOf(const std::variant<std::monostate, MouseEvent::Motion, MouseEvent::Button,
                                      MouseEvent::Pinch, MouseEvent::Key> &payload)
{
    if (const T *p = std::get_if<T>(&payload))
        return *p;
    Q_ASSERT_X(false, "MouseEvent", "payload of another kind");
    static const T none{};
    return none;
}

} // namespace

const MouseEvent::Motion &MouseEvent::motion() const { return payloadOf<Motion>(m_payload); }
const MouseEvent::Button &MouseEvent::button() const { return payloadOf<Button>(m_payload); }
const MouseEvent::Pinch &MouseEvent::pinch() const { return payloadOf<Pinch>(m_payload); }
const MouseEvent::Key &MouseEvent::key() const { return payloadOf<Key>(m_payload); }

namespace {

// Writes the reason only when the caller supplied a place for it, and always returns false, so a
// check can end with return fail(...).
bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

// A number member: absent or null gives 0; any other type is an error.
bool readNumber(const QJsonObject &o, const char *key, double *out, QString *error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull()) {
        *out = 0;
        return true;
    }
    if (!v.isDouble())
        return fail(error, QStringLiteral("type error: \"%1\" is not a number").arg(QLatin1String(key)));
    // The bound applies to both signs: 1e5 passes, while -100001 is rejected, with the value
    // printed to six significant digits.
    const double d = v.toDouble();
    if (!std::isfinite(d) || std::abs(d) > MouseEvent::maxAmount)
        return fail(error, QStringLiteral("range error: \"%1\" is out of range: %2")
                               .arg(QLatin1String(key), QString::number(d, 'g', 6)));
    *out = d;
    return true;
}

bool readString(const QJsonObject &o, const char *key, std::optional<QString> *out, QString *error)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // Absent and null both leave the optional empty, so that fromJson can substitute its default;
    // an empty string is kept as a present value.
    if (v.isUndefined() || v.isNull()) {
        out->reset();
        return true;
    }
    if (!v.isString())
        return fail(error, QStringLiteral("type error: \"%1\" is not a string").arg(QLatin1String(key)));
    *out = v.toString();
    return true;
}

} // namespace

std::optional<MouseEvent> MouseEvent::fromJson(const QJsonObject &o, QString *error)
{
    const QJsonValue t = o.value(QLatin1String("t"));
    if (!t.isString()) {
        fail(error, t.isUndefined() || t.isNull() ? QStringLiteral("missing \"t\"")
                                                  : QStringLiteral("type error: \"t\" is not a string"));
        return std::nullopt;
    }
    // Every member is checked, also those the kind does not use: a wrong
    // type or an amount past the bound rejects the whole datagram.
    double dx = 0;
    double dy = 0;
    double delta = 0;
    std::optional<QString> btn;
    std::optional<QString> key;
    // The checks run in this order and stop at the first failure, so a datagram with both a bad dx
    // and a bad btn reports only dx.
    if (!readNumber(o, "dx", &dx, error) || !readNumber(o, "dy", &dy, error)
        || !readNumber(o, "delta", &delta, error) || !readString(o, "btn", &btn, error)
        || !readString(o, "key", &key, error))
        return std::nullopt;
    QStringList mod;
    // When present, mod must be an array of strings; a single non-string element rejects the whole
    // datagram, not just that element.
    const QJsonValue modValue = o.value(QLatin1String("mod"));
    if (!modValue.isUndefined() && !modValue.isNull()) {
        if (!modValue.isArray()) {
            fail(error, QStringLiteral("type error: \"mod\" is not a list"));
            return std::nullopt;
        }
        for (const QJsonValue &m : modValue.toArray()) {
            if (!m.isString()) {
                fail(error, QStringLiteral("type error: \"mod\" holds a non-string"));
                return std::nullopt;
            }
            mod.append(m.toString());
        }
    }
    // {"t":"c"} therefore becomes click("left"), and {"t":"kd"} becomes keyDown with an empty key
    // name.
    const QString button = btn.value_or(QStringLiteral("left"));
    const QString keyName = key.value_or(QString());
    switch (kindOf(t.toString())) {
    case Kind::move: return move(dx, dy);
    case Kind::scroll: return scroll(dx, dy);
    case Kind::scrollEnd: return scrollEnd(dx, dy);
    case Kind::click: return click(button);
    case Kind::buttonDown: return buttonDown(button);
    case Kind::buttonUp: return buttonUp(button);
    case Kind::zoom: return zoom(delta);
    // Only keyPress carries mod; keyDown and keyUp drop any modifiers the datagram sent.
    case Kind::keyPress: return keyPress(keyName, mod);
    case Kind::keyDown: return keyDown(keyName);
    case Kind::keyUp: return keyUp(keyName);
    case Kind::other: break;
    }
    // An unknown t such as "q" still yields a value of kind other rather than nullopt, because the
    // datagram itself was well formed.
    return MouseEvent();
}

std::optional<MouseEvent> MouseEvent::decode(const QByteArray &datagram, QString *error)
{
    // Invalid UTF-8 is refused before the JSON parser sees the bytes, and gets its own
    // FormatException reason.
    if (!decodeUtf8Strict(datagram)) {
        fail(error, QStringLiteral("FormatException: invalid UTF-8"));
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(datagram, &parseError);
    // The reason carries the parser's message and the byte offset where it stopped.
    if (parseError.error != QJsonParseError::NoError) {
        fail(error, QStringLiteral("FormatException: ") + parseError.errorString()
                        + QStringLiteral(" at offset ") + QString::number(parseError.offset));
        return std::nullopt;
    }
    // Valid JSON that is not an object, such as [1] or 5, is refused here, since fromJson needs an
    // object.
    if (!doc.isObject()) {
        fail(error, QStringLiteral("type error: the datagram is not a JSON object"));
        return std::nullopt;
    }
    return fromJson(doc.object(), error);
}

} // namespace tw
