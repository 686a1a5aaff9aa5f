/*
 * Parses one text message of the web remote into a WebRemoteMessage. The first character picks the
 * kind, the second must be a space, and the rest is read according to the kind. That rest is a
 * touch list, a surface size, typed text, a key name, a button name or speed settings. Every
 * number and length is checked against the type's limits. A failure returns nullopt, with a short
 * reason in *error when one is given.
 */
#include "protocol/web_remote_message.h"

#include <QStringList>
#include <cmath>

namespace tw {

namespace {

std::optional<WebRemoteMessage> fail(QString *error, const QString &reason)
{
    if (error)
        *error = reason;
    return std::nullopt;
}

// Plain decimal numbers only: no "nan", "inf", hex or exponent surprises
// beyond what toDouble takes, and always finite.
std::optional<double> number(QStringView text, double limit)
{
    // The character filter keeps out words such as "nan" and "inf". Text that still parses out of
    // range, such as "1e400", fails on ok or isfinite, and anything beyond limit in either sign is
    // refused.
    if (text.isEmpty() || text.size() > 24)
        return std::nullopt;
    for (QChar c : text) {
        if (!(c.isDigit() && c.unicode() < 128) && c != u'.' && c != u'-' && c != u'+' && c != u'e' && c != u'E')
            return std::nullopt;
    }
    bool ok = false;
    const double v = text.toDouble(&ok);
    if (!ok || !std::isfinite(v) || std::abs(v) > limit)
        return std::nullopt;
    return v;
}

std::optional<int> touchId(QStringView text)
{
    // At most nine ASCII digits, so the value stays below 1,000,000,000 and toInt cannot overflow
    // an int.
    if (text.isEmpty() || text.size() > 9)
        return std::nullopt;
    for (QChar c : text) {
        if (!(c.isDigit() && c.unicode() < 128))
            return std::nullopt;
    }
    return text.toInt();
}

} // namespace

const QStringList &WebRemoteMessage::keyNames()
{
    // Built once; a "k" message must match one of these names exactly, case included.
    static const QStringList names = {
        QStringLiteral("enter"),      QStringLiteral("backspace"),  QStringLiteral("tab"),
        QStringLiteral("escape"),     QStringLiteral("up"),         QStringLiteral("down"),
        QStringLiteral("left"),       QStringLiteral("right"),      QStringLiteral("volumeup"),
        QStringLiteral("volumedown"), QStringLiteral("volumemute"), QStringLiteral("mediaplay"),
        QStringLiteral("mediaprev"),  QStringLiteral("medianext"),
    };
    return names;
}

std::optional<WebRemoteMessage> WebRemoteMessage::parse(const QString &message, QString *error)
{
    // The limit is counted in UTF-8 bytes, not UTF-16 units.
    if (message.toUtf8().size() > maxBytes)
        return fail(error, QStringLiteral("too long"));
    // A message needs a kind letter followed by a space, so "s" or "s1" is refused.
    if (message.size() < 2 || message.at(1) != u' ')
        return fail(error, QStringLiteral("no kind"));
    const QChar kind = message.at(0);
    const QStringView rest = QStringView(message).mid(2);
    WebRemoteMessage m;

    switch (kind.unicode()) {
    case 's':
    case 'm':
    case 'e':
    case 'c': {
        m.kind = kind == u's' ? Kind::touchStart
            : kind == u'm'    ? Kind::touchMove
            : kind == u'e'    ? Kind::touchEnd
                              : Kind::touchCancel;
        const auto parts = rest.split(u' ');
        // Touches come in groups of id, x and y, so "s 1 10 20 2 30 40" gives two touches. A
        // doubled space makes an empty part that touchId refuses.
        if (parts.isEmpty() || parts.size() % 3 != 0 || parts.size() / 3 > maxTouches)
            return fail(error, QStringLiteral("bad touch list"));
        for (qsizetype i = 0; i < parts.size(); i += 3) {
            const auto id = touchId(parts[i]);
            const auto x = number(parts[i + 1], maxCoordinate);
            const auto y = number(parts[i + 2], maxCoordinate);
            if (!id || !x || !y)
                return fail(error, QStringLiteral("bad touch"));
            m.touches.append({*id, QPointF(*x, *y)});
        }
        return m;
    }
    case 'z': {
        const auto parts = rest.split(u' ');
        if (parts.size() != 2)
            return fail(error, QStringLiteral("bad size"));
        const auto w = number(parts[0], maxSurfaceSide);
        const auto h = number(parts[1], maxSurfaceSide);
        // Both sides must be at least 1 as well as within maxSurfaceSide.
        if (!w || !h || *w < 1 || *h < 1)
            return fail(error, QStringLiteral("bad size"));
        m.kind = Kind::surface;
        m.surface = QSizeF(*w, *h);
        return m;
    }
    case 't': {
        if (rest.isEmpty())
            return fail(error, QStringLiteral("empty text"));
        qsizetype codePoints = 0;
        // Counts code points, so a surrogate pair counts once and a lone surrogate is refused.
        // Control characters other than newline and tab are refused, and so is DEL.
        for (qsizetype i = 0; i < rest.size(); ++i) {
            const QChar c = rest.at(i);
            if (c.isHighSurrogate()) {
                if (i + 1 >= rest.size() || !rest.at(i + 1).isLowSurrogate())
                    return fail(error, QStringLiteral("broken surrogate"));
                ++i;
            } else if (c.isLowSurrogate()) {
                return fail(error, QStringLiteral("broken surrogate"));
            } else if ((c.unicode() < 0x20 && c != u'\n' && c != u'\t') || c.unicode() == 0x7f) {
                return fail(error, QStringLiteral("control character"));
            }
            if (++codePoints > maxTextCodePoints)
                return fail(error, QStringLiteral("text too long"));
        }
        m.kind = Kind::text;
        m.text = rest.toString();
        return m;
    }
    case 'k': {
        if (!keyNames().contains(rest))
            return fail(error, QStringLiteral("unknown key"));
        m.kind = Kind::key;
        m.text = rest.toString();
        return m;
    }
    case 'b': {
        // Only these three button names are accepted.
        if (rest != u"left" && rest != u"right" && rest != u"middle")
            return fail(error, QStringLiteral("unknown button"));
        m.kind = Kind::click;
        m.text = rest.toString();
        return m;
    }
    case 'o': {
        const auto parts = rest.split(u' ');
        if (parts.size() != 3)
            return fail(error, QStringLiteral("bad settings"));
        const auto mouse = number(parts[0], maxSpeed);
        const auto scroll = number(parts[1], maxSpeed);
        // Example: "o 1.5 2 1" gives mouse speed 1.5, scroll speed 2 and inverted scrolling; the
        // flag must be exactly "0" or "1".
        if (!mouse || !scroll || *mouse < minSpeed || *scroll < minSpeed
            || (parts[2] != u"0" && parts[2] != u"1"))
            return fail(error, QStringLiteral("bad settings"));
        m.kind = Kind::settings;
        m.mouseSpeed = *mouse;
        m.scrollSpeed = *scroll;
        m.invertScroll = parts[2] == u"1";
        return m;
    }
    default:
        return fail(error, QStringLiteral("unknown kind"));
    }
}

} // namespace tw
