/*
 * Writes a folder listing reply and reads one back in two ways. parse takes the whole object at
 * once through QJsonDocument. FileListingReader walks the bytes as they arrive with a state
 * machine: it splits the object into members by hand, uses scan to find where each value ends, and
 * gives only that one value to the JSON parser. It enters the dirs and files arrays entry by
 * entry, so that entries past the cap are counted but never stored. Both readers check a file
 * entry through readFile, so they accept the same entries.
 */
#include "protocol/file_listing.h"

#include "core/json_text.h"
#include "protocol/transfer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace tw {

QByteArray FileListing::build() const
{
    // Members go out in the order path, parent, dirs, files; a missing parent is written as the
    // JSON literal null.
    QString json = QLatin1String(transfer::okPrefix) + QStringLiteral("{\"path\":") + jsonString(path) + QStringLiteral(",\"parent\":")
                   + (parent ? jsonString(*parent) : QStringLiteral("null"))
                   + QStringLiteral(",\"dirs\":[");
    for (qsizetype i = 0; i < dirs.size(); ++i) {
        if (i)
            json += QLatin1Char(',');
        json += jsonString(dirs[i]);
    }
    json += QStringLiteral("],\"files\":[");
    for (qsizetype i = 0; i < files.size(); ++i) {
        const File &f = files[i];
        if (i)
            json += QLatin1Char(',');
        json += QStringLiteral("{\"name\":") + jsonString(f.name) + QStringLiteral(",\"path\":")
                + jsonString(f.path) + QStringLiteral(",\"size\":") + QString::number(f.size)
                + QStringLiteral(",\"modified\":") + QString::number(f.modified) + QLatin1Char('}');
    }
    json += QStringLiteral("]}");
    return json.toUtf8() + '\n';
}

namespace {

bool fail(QString *error, const QString &text)
{
    if (error)
        *error = text;
    return false;
}

bool absent(const QJsonValue &value)
{
    return value.isNull() || value.isUndefined();
}

// JSON numbers are doubles: whole ones are taken exactly, others cut toward
// zero. Converting one past qint64's range (1e300) to an integer is
// undefined, so such a number is no number at all.
std::optional<qint64> toInteger(const QJsonValue &value, double lowest)
{
    const double d = value.toDouble();
    // The test is written negated so that NaN fails it too. 2^63 is the first double past qint64's
    // range, so e.g. 9.3e18 is refused, while 1.5 passes and becomes 1.
    if (!(d >= lowest && d < 9223372036854775808.0))
        return std::nullopt;
    // For a whole number that fits, toInteger gives the exact value; otherwise it returns the
    // truncated fallback.
    return value.toInteger(qint64(d));
}

bool readFile(const QJsonObject &file, FileListing::File *out, QString *error)
{
    const QJsonValue name = file.value(QLatin1String("name"));
    const QJsonValue filePath = file.value(QLatin1String("path"));
    const QJsonValue size = file.value(QLatin1String("size"));
    const QJsonValue modified = file.value(QLatin1String("modified"));
    // All four members must be present with these types; isDouble is true for every JSON number,
    // whole or not.
    if (!name.isString() || !filePath.isString() || !size.isDouble() || !modified.isDouble())
        return fail(error, QStringLiteral("a file lacks its name, path, size or time"));
    // A negative size would let an empty download pass as complete.
    const auto bytes = toInteger(size, 0);
    if (!bytes)
        return fail(error, QStringLiteral("a file's size is out of range"));
    // The time may be negative, down to qint64's lowest value.
    const auto time = toInteger(modified, -9223372036854775808.0);
    if (!time)
        return fail(error, QStringLiteral("a file's time is out of range"));
    *out = {name.toString(), filePath.toString(), *bytes, *time};
    return true;
}

// Each of the four members may be absent or null and then stays empty. A present member of the
// wrong type stops the read at the first problem, leaving the listing partly filled.
bool readListing(const QJsonObject &object, FileListing *listing, QString *error)
{
    const QJsonValue path = object.value(QLatin1String("path"));
    if (path.isString())
        listing->path = path.toString();
    else if (!absent(path))
        return fail(error, QStringLiteral("\"path\" is not a string"));
    const QJsonValue parent = object.value(QLatin1String("parent"));
    if (parent.isString())
        listing->parent = parent.toString();
    else if (!absent(parent))
        return fail(error, QStringLiteral("\"parent\" is not a string"));

    const QJsonValue dirs = object.value(QLatin1String("dirs"));
    if (dirs.isArray()) {
        // Entries are appended in wire order, and one bad entry refuses the whole listing.
        for (const QJsonValue &dir : dirs.toArray()) {
            if (!dir.isString())
                return fail(error, QStringLiteral("a folder is not a string"));
            listing->dirs.append(dir.toString());
        }
    } else if (!absent(dirs)) {
        return fail(error, QStringLiteral("\"dirs\" is not a list"));
    }

    const QJsonValue files = object.value(QLatin1String("files"));
    if (files.isArray()) {
        for (const QJsonValue &value : files.toArray()) {
            if (!value.isObject())
                return fail(error, QStringLiteral("a file is not an object"));
            FileListing::File file;
            if (!readFile(value.toObject(), &file, error))
                return false;
            listing->files.append(std::move(file));
        }
    } else if (!absent(files)) {
        return fail(error, QStringLiteral("\"files\" is not a list"));
    }
    return true;
}

} // namespace

// Unlike FileListingReader, this keeps every entry and needs the whole object in memory.
std::optional<FileListing> FileListing::parse(QByteArrayView json, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(json.toByteArray(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        fail(error, parseError.errorString());
        return std::nullopt;
    }
    if (!doc.isObject()) {
        fail(error, QStringLiteral("not an object"));
        return std::nullopt;
    }
    FileListing listing;
    if (!readListing(doc.object(), &listing, error))
        return std::nullopt;
    return listing;
}

// ---- FileListingReader ----

namespace {

bool isSpace(char c)
{
    // Only the four JSON whitespace bytes count, so e.g. a form feed is not space.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// One JSON value on its own, through the same parser as whole replies.
std::optional<QJsonValue> parseValue(const QByteArray &value, QString *error)
{
    QJsonParseError parseError;
    // Wrapping in brackets lets a bare string, number or literal parse as the single element of an
    // array, e.g. 12 becomes [12]. Input like 1,2 gives two elements and is refused.
    const QJsonDocument doc = QJsonDocument::fromJson('[' + value + ']', &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1) {
        *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                              : QStringLiteral("not one value");
        return std::nullopt;
    }
    return doc.array().at(0);
}

} // namespace

// m_max caps folders and files together, since m_seen counts entries of both arrays.
FileListingReader::FileListingReader(qsizetype maxEntries) : m_max(maxEntries) {}

bool FileListingReader::fail(const QString &reason)
{
    // Once the state is failed, feed returns false at its first byte on every later call.
    m_state = State::failed;
    m_error = reason;
    return false;
}

QStringList FileListingReader::takeDirs()
{
    QStringList dirs;
    // Swapping hands the entries over and leaves the reader's list empty, so each entry is taken
    // only once.
    dirs.swap(m_dirs);
    return dirs;
}

QList<FileListing::File> FileListingReader::takeFiles()
{
    QList<FileListing::File> files;
    files.swap(m_files);
    return files;
}

bool FileListingReader::scan(char c, bool &consumed)
{
    consumed = true;
    // The first byte sets the value's kind: a quote starts a string, a brace or bracket starts a
    // nested value at depth one, and anything else starts a bare word such as a number, true,
    // false or null.
    if (!m_started) {
        m_started = true;
        m_depth = 0;
        m_inString = false;
        m_escape = false;
        m_word = false;
        m_value.clear();
        if (c == '"')
            m_inString = true;
        else if (c == '{' || c == '[')
            m_depth = 1;
        else
            m_word = true;
        if (m_keep)
            m_value.append(c);
        // A value never ends on its first byte; a word ends only at the byte after it, a string at
        // its closing quote.
        return false;
    }
    if (m_word) {
        if (c == ',' || c == ']' || c == '}' || isSpace(c)) {
            // The delimiter belongs to the enclosing object or array, so it is left for the next
            // state to read.
            consumed = false;
            return true;
        }
    } else if (m_inString) {
        // A backslash escapes the next byte, so an escaped quote does not end the string, and
        // braces and brackets inside a string are not counted.
        if (m_escape)
            m_escape = false;
        else if (c == '\\')
            m_escape = true;
        else if (c == '"')
            m_inString = false;
    } else if (c == '"') {
        m_inString = true;
    } else if (c == '{' || c == '[') {
        ++m_depth;
    } else if (c == '}' || c == ']') {
        --m_depth;
    }
    if (m_keep)
        m_value.append(c);
    // The value ends once depth is back to zero outside a string. E.g. for {"a":[1]} the depth
    // goes 1, 2, 1, 0, ending on the last brace.
    return !m_word && !m_inString && m_depth == 0;
}

bool FileListingReader::valueDone()
{
    m_started = false;
    // A value that is not kept, such as an unknown member or an entry past the cap, is only
    // delimited by scan and never parsed.
    if (!m_keep)
        return true;
    QString error;
    const auto value = parseValue(m_value, &error);
    m_value.clear();
    if (!value)
        return fail(error);
    // Sets into for a string, leaves it unchanged for null, and fails on any other type.
    auto optionalText = [&](std::optional<QString> &into, const char *what) {
        if (value->isString())
            into = value->toString();
        else if (!value->isNull())
            return fail(QStringLiteral("\"%1\" is not a string").arg(QLatin1String(what)));
        return true;
    };
    switch (m_member) {
    case Member::path: {
        std::optional<QString> path;
        if (!optionalText(path, "path"))
            return false;
        m_path = path.value_or(QString());
        return true;
    }
    case Member::parent:
        // Reset first, so a null parent clears one set by an earlier parent member.
        m_parent.reset();
        return optionalText(m_parent, "parent");
    case Member::dirs:
        // Arrays under dirs and files were diverted to arrayStart before scanning, so a value that
        // reaches here is either null or of the wrong type.
        return value->isNull() || fail(QStringLiteral("\"dirs\" is not a list"));
    case Member::files:
        return value->isNull() || fail(QStringLiteral("\"files\" is not a list"));
    case Member::other:
        return true;
    }
    return true;
}

bool FileListingReader::itemDone()
{
    m_started = false;
    if (!m_keep)
        return true;
    QString error;
    const auto value = parseValue(m_value, &error);
    m_value.clear();
    if (!value)
        return fail(error);
    // Only the dirs and files arrays reach here, so any member other than dirs is files.
    if (m_member == Member::dirs) {
        if (!value->isString())
            return fail(QStringLiteral("a folder is not a string"));
        m_dirs.append(value->toString());
        return true;
    }
    if (!value->isObject())
        return fail(QStringLiteral("a file is not an object"));
    FileListing::File file;
    if (!readFile(value->toObject(), &file, &error))
        return fail(error);
    m_files.append(std::move(file));
    return true;
}

bool FileListingReader::afterMember(char c, char close, State more, State closed, const QString &unterminated)
{
    // After a member or an entry: a comma for the next one, or the close.
    if (isSpace(c))
        return true;
    if (c == ',')
        m_state = more;
    else if (c == close)
        m_state = closed;
    else
        return fail(unterminated);
    return true;
}

bool FileListingReader::feed(QByteArrayView bytes)
{
    for (qsizetype i = 0; i < bytes.size();) {
        const char c = bytes[i];
        bool consumed = true;
        switch (m_state) {
        case State::failed:
            return false;
        case State::beforeObject:
            if (!isSpace(c)) {
                if (c != '{')
                    return fail(QStringLiteral("not an object"));
                m_state = State::keyOrEnd;
            }
            break;
        case State::keyOrEnd:
            if (isSpace(c))
                break;
            if (c == '}') {
                m_state = State::done;
                break;
            }
            if (c != '"')
                return fail(QStringLiteral("a member name is not a string"));
            m_state = State::key;
            // Keys are always kept, because a key decides how its value is read.
            m_keep = true;
            m_started = false;
            // The quote is left unconsumed so that scan sees it as the key's first byte.
            consumed = false;
            break;
        case State::key:
            if (scan(c, consumed)) {
                m_started = false;
                QString error;
                const auto key = parseValue(m_value, &error);
                if (!key || !key->isString())
                    return fail(key ? QStringLiteral("a member name is not a string") : error);
                const QString name = key->toString();
                // A duplicate key is simply read again. A later path or parent replaces the
                // earlier one, and a repeated dirs or files array adds to the entries.
                m_member = name == QLatin1String("path")     ? Member::path
                           : name == QLatin1String("parent") ? Member::parent
                           : name == QLatin1String("dirs")   ? Member::dirs
                           : name == QLatin1String("files")  ? Member::files
                                                             : Member::other;
                m_state = State::colon;
            }
            break;
        case State::colon:
            if (isSpace(c))
                break;
            if (c != ':')
                return fail(QStringLiteral("a member lacks its value"));
            m_state = State::value;
            break;
        case State::value:
            if (!m_started) {
                if (isSpace(c))
                    break;
                // Only arrays under dirs and files are entered here, so their entries can be read
                // one at a time; an array under any other member is scanned whole like any value.
                if (c == '[' && (m_member == Member::dirs || m_member == Member::files)) {
                    m_state = State::arrayStart;
                    break;
                }
                // Values of unknown members are scanned but not stored, so they use no memory
                // however long they are.
                m_keep = m_member != Member::other;
            }
            if (scan(c, consumed)) {
                if (!valueDone())
                    return false;
                m_state = State::afterValue;
            }
            break;
        case State::afterValue:
            if (!afterMember(c, '}', State::keyOrEnd, State::done, QStringLiteral("unterminated object")))
                return false;
            break;
        case State::arrayStart:
            if (isSpace(c))
                break;
            if (c == ']') {
                m_state = State::afterValue;
                break;
            }
            // Past the cap an entry is only counted.
            m_keep = m_seen < m_max;
            // Every entry is counted, kept or not. E.g. with maxEntries 2 and five entries, the
            // first two are kept and entriesSeen ends at 5.
            ++m_seen;
            m_state = State::item;
            m_started = false;
            consumed = false;
            break;
        case State::item:
            if (scan(c, consumed)) {
                if (!itemDone())
                    return false;
                m_state = State::afterItem;
            }
            break;
        case State::afterItem:
            if (!afterMember(c, ']', State::arrayStart, State::afterValue, QStringLiteral("unterminated array")))
                return false;
            break;
        case State::done:
            if (!isSpace(c))
                return fail(QStringLiteral("garbage at the end of the document"));
            break;
        }
        // Checked after every byte, so a kept key, value or entry is refused as soon as it grows
        // past one mebibyte.
        if (m_value.size() > maxEntryBytes)
            return fail(QStringLiteral("an entry is too long"));
        // An unconsumed byte is read again under the state just set, so the index stays where it
        // is.
        if (consumed)
            ++i;
    }
    // Input cut short still returns true; complete() tells whether the closing brace has arrived.
    return m_state != State::failed;
}

} // namespace tw
