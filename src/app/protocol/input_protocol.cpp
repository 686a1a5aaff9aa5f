#include "protocol/input_protocol.h"

#include "core/json_text.h"
#include "core/utf8.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <cmath>

namespace tw {

QString TWProtocol::fixed(double v, int decimals)
{
    return QString::number(v, 'f', decimals);
}

static QString xyPacket(const char *t, double dx, double dy, int decimals)
{
    return QStringLiteral(R"({"t":"%1","dx":%2,"dy":%3})")
        .arg(QLatin1String(t), TWProtocol::fixed(dx, decimals), TWProtocol::fixed(dy, decimals));
}

QString TWProtocol::movePacket(double dx, double dy) { return xyPacket("m", dx, dy, 2); }
QString TWProtocol::scrollPacket(double dx, double dy) { return xyPacket("s", dx, dy, 2); }
QString TWProtocol::scrollEndPacket(double vx, double vy) { return xyPacket("se", vx, vy, 3); }

QString TWProtocol::clickPacket(const QString &button)
{
    return QStringLiteral(R"({"t":"c","btn":%1})").arg(jsonString(button));
}

QString TWProtocol::zoomPacket(double delta)
{
    return QStringLiteral(R"({"t":"z","delta":%1})").arg(fixed(delta, 3));
}

QString TWProtocol::keyPacket(const QString &key, const QStringList &modifiers)
{
    QString mods = QStringLiteral("[");
    for (qsizetype i = 0; i < modifiers.size(); ++i) {
        if (i)
            mods += QLatin1Char(',');
        mods += jsonString(modifiers[i]);
    }
    mods += QLatin1Char(']');
    return QStringLiteral(R"({"t":"k","key":%1,"mod":%2})").arg(jsonString(key), mods);
}

namespace {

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
    MouseEvent e;
    const QJsonValue t = o.value(QLatin1String("t"));
    if (!t.isString()) {
        fail(error, t.isUndefined() || t.isNull() ? QStringLiteral("missing \"t\"")
                                                  : QStringLiteral("type error: \"t\" is not a string"));
        return std::nullopt;
    }
    e.t = t.toString();
    if (!readNumber(o, "dx", &e.dx, error) || !readNumber(o, "dy", &e.dy, error)
        || !readNumber(o, "delta", &e.delta, error) || !readString(o, "btn", &e.btn, error)
        || !readString(o, "key", &e.key, error))
        return std::nullopt;
    const QJsonValue mod = o.value(QLatin1String("mod"));
    if (!mod.isUndefined() && !mod.isNull()) {
        if (!mod.isArray()) {
            fail(error, QStringLiteral("type error: \"mod\" is not a list"));
            return std::nullopt;
        }
        for (const QJsonValue &m : mod.toArray()) {
            if (!m.isString()) {
                fail(error, QStringLiteral("type error: \"mod\" holds a non-string"));
                return std::nullopt;
            }
            e.mod.append(m.toString());
        }
    }
    return e;
}

std::optional<MouseEvent> MouseEvent::decode(const QByteArray &datagram, QString *error)
{
    if (!decodeUtf8Strict(datagram)) {
        fail(error, QStringLiteral("FormatException: invalid UTF-8"));
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(datagram, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        fail(error, QStringLiteral("FormatException: ") + parseError.errorString()
                        + QStringLiteral(" at offset ") + QString::number(parseError.offset));
        return std::nullopt;
    }
    if (!doc.isObject()) {
        fail(error, QStringLiteral("type error: the datagram is not a JSON object"));
        return std::nullopt;
    }
    return fromJson(doc.object(), error);
}

} // namespace tw
