/*
 * Rewrites outside text so directional controls show as bracketed tags, C0 controls and DEL as
 * visible control pictures, and C1 controls and line or paragraph separators as the replacement
 * character. When any right-to-left character is present, the result is wrapped in a first-strong
 * isolate pair; every other character is copied as it is.
 */
#include "ui/widgets/safe_name.h"

namespace tw {

namespace {

constexpr char16_t firstStrongIsolate = 0x2068;
constexpr char16_t popDirectionalIsolate = 0x2069;

const char *directionalTag(char16_t c)
{
    switch (c) {
    case 0x061C: return "ALM";
    case 0x200E: return "LRM";
    case 0x200F: return "RLM";
    case 0x202A: return "LRE";
    case 0x202B: return "RLE";
    case 0x202C: return "PDF";
    case 0x202D: return "LRO";
    case 0x202E: return "RLO";
    case 0x2066: return "LRI";
    case 0x2067: return "RLI";
    case 0x2068: return "FSI";
    case 0x2069: return "PDI";
    default: return nullptr;
    }
}

bool rightToLeft(QChar::Direction d)
{
    return d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN;
}

} // namespace

QString safeName(const QString &outside)
{
    QString shown;
    // The two extra slots hold the isolate pair added at the end.
    shown.reserve(outside.size() + 2);
    bool changed = false;
    bool rtl = false;
    for (qsizetype i = 0; i < outside.size(); ++i) {
        const char16_t c = outside[i].unicode();
        if (const char *tag = directionalTag(c)) {
            shown += QLatin1Char('[') + QLatin1String(tag) + QLatin1Char(']');
            changed = true;
        } else if (c < 0x20) {
            // Example: a line feed, 0x0A, becomes the single character 0x2400 + 0x0A.
            shown += QChar(char16_t(0x2400 + c)); // the control pictures block
            changed = true;
        } else if (c == 0x7F) {
            shown += QChar(char16_t(0x2421));
            changed = true;
        } else if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
            shown += QChar(QChar::ReplacementCharacter);
            changed = true;
        } else {
            shown += outside[i];
            // A valid surrogate pair is copied whole and judged by its full code point; an
            // unpaired surrogate is copied alone and judged by itself.
            if (QChar::isHighSurrogate(c) && i + 1 < outside.size()
                && QChar::isLowSurrogate(outside[i + 1].unicode())) {
                const char32_t code = QChar::surrogateToUcs4(c, outside[i + 1].unicode());
                shown += outside[++i];
                rtl = rtl || rightToLeft(QChar::direction(code));
            } else {
                rtl = rtl || rightToLeft(QChar::direction(c));
            }
        }
    }
    // The wrap is added even when nothing was replaced, so a right-to-left name never comes back
    // unchanged. Isolate characters in the input have already been turned into tags, so they
    // cannot close this pair early.
    if (rtl)
        return QChar(firstStrongIsolate) + shown + QChar(popDirectionalIsolate);
    return changed ? shown : outside;
}

} // namespace tw
