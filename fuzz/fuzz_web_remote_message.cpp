// A message of the web remote's page, as the server gets it once the
// WebSocket reader has checked its frame: either refused with a reason, or
// a message inside every bound the session relies on (touch count, finite
// coordinates, surface and speed ranges, text without control characters,
// known keys and buttons). What is accepted also reads back the same after
// being written out again, so no two texts mean one thing by accident.

#include "fuzz_check.h"
#include "protocol/web_remote_message.h"

#include <QStringList>
#include <cmath>

using tw::WebRemoteMessage;

namespace {

QString number(double v)
{
    return QString::number(v, 'g', 17);
}

QString written(const WebRemoteMessage &m)
{
    using K = WebRemoteMessage::Kind;
    switch (m.kind) {
    case K::touchStart:
    case K::touchMove:
    case K::touchEnd:
    case K::touchCancel: {
        QString out = m.kind == K::touchStart ? QStringLiteral("s")
            : m.kind == K::touchMove          ? QStringLiteral("m")
            : m.kind == K::touchEnd           ? QStringLiteral("e")
                                              : QStringLiteral("c");
        for (const WebRemoteMessage::Touch &t : m.touches)
            out += QStringLiteral(" %1 %2 %3").arg(t.id).arg(number(t.position.x()), number(t.position.y()));
        return out;
    }
    case K::surface:
        return QStringLiteral("z ") + number(m.surface.width()) + u' ' + number(m.surface.height());
    case K::text:
        return QStringLiteral("t ") + m.text;
    case K::key:
        return QStringLiteral("k ") + m.text;
    case K::click:
        return QStringLiteral("b ") + m.text;
    case K::settings:
        return QStringLiteral("o ") + number(m.mouseSpeed) + u' ' + number(m.scrollSpeed)
            + (m.invertScroll ? QStringLiteral(" 1") : QStringLiteral(" 0"));
    }
    return {};
}

bool within(double v, double low, double high)
{
    return std::isfinite(v) && v >= low && v <= high;
}

void checkBounds(const WebRemoteMessage &m)
{
    using K = WebRemoteMessage::Kind;
    switch (m.kind) {
    case K::touchStart:
    case K::touchMove:
    case K::touchEnd:
    case K::touchCancel:
        FUZZ_CHECK(!m.touches.isEmpty() && m.touches.size() <= WebRemoteMessage::maxTouches);
        for (const WebRemoteMessage::Touch &t : m.touches) {
            FUZZ_CHECK(t.id >= 0);
            FUZZ_CHECK(within(t.position.x(), -WebRemoteMessage::maxCoordinate, WebRemoteMessage::maxCoordinate));
            FUZZ_CHECK(within(t.position.y(), -WebRemoteMessage::maxCoordinate, WebRemoteMessage::maxCoordinate));
        }
        break;
    case K::surface:
        FUZZ_CHECK(within(m.surface.width(), 1, WebRemoteMessage::maxSurfaceSide));
        FUZZ_CHECK(within(m.surface.height(), 1, WebRemoteMessage::maxSurfaceSide));
        break;
    case K::text: {
        FUZZ_CHECK(!m.text.isEmpty());
        FUZZ_CHECK(m.text.toUcs4().size() <= WebRemoteMessage::maxTextCodePoints);
        for (qsizetype i = 0; i < m.text.size(); ++i) {
            const QChar c = m.text.at(i);
            FUZZ_CHECK(c.unicode() >= 0x20 || c == u'\n' || c == u'\t');
            FUZZ_CHECK(c.unicode() != 0x7f);
            if (c.isHighSurrogate())
                FUZZ_CHECK(i + 1 < m.text.size() && m.text.at(++i).isLowSurrogate());
            else
                FUZZ_CHECK(!c.isLowSurrogate());
        }
        break;
    }
    case K::key:
        FUZZ_CHECK(WebRemoteMessage::keyNames().contains(m.text));
        break;
    case K::click:
        FUZZ_CHECK(m.text == u"left" || m.text == u"right" || m.text == u"middle");
        break;
    case K::settings:
        FUZZ_CHECK(within(m.mouseSpeed, WebRemoteMessage::minSpeed, WebRemoteMessage::maxSpeed));
        FUZZ_CHECK(within(m.scrollSpeed, WebRemoteMessage::minSpeed, WebRemoteMessage::maxSpeed));
        break;
    }
}

bool same(const WebRemoteMessage &a, const WebRemoteMessage &b)
{
    if (a.kind != b.kind || a.touches.size() != b.touches.size() || a.surface != b.surface || a.text != b.text
        || a.mouseSpeed != b.mouseSpeed || a.scrollSpeed != b.scrollSpeed || a.invertScroll != b.invertScroll)
        return false;
    for (qsizetype i = 0; i < a.touches.size(); ++i)
        if (a.touches[i].id != b.touches[i].id || a.touches[i].position != b.touches[i].position)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The frame reader lets only valid UTF-8 through; anything else still
    // makes a string here (with replacement characters), which is fine to try.
    const QString message = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    QString error;
    const auto parsed = WebRemoteMessage::parse(message, &error);
    if (!parsed) {
        FUZZ_CHECK(!error.isEmpty());
        return 0;
    }
    FUZZ_CHECK(error.isEmpty());
    FUZZ_CHECK(message.toUtf8().size() <= WebRemoteMessage::maxBytes);
    checkBounds(*parsed);

    const QString again = written(*parsed);
    QString againError;
    const auto reread = WebRemoteMessage::parse(again, &againError);
    if (!reread)
        std::fprintf(stderr, "written out: \"%s\" refused: %s\n", qPrintable(again), qPrintable(againError));
    FUZZ_CHECK(reread);
    FUZZ_CHECK(same(*parsed, *reread));
    return 0;
}
