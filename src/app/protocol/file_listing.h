#pragma once

// The reply to "TWLIST": the desktop builds it from a folder it has read, the
// phone parses it. Pure: no files, no sockets.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

namespace tw {

struct FileListing {
    struct File {
        QString name; // display name
        QString path;
        qint64 size = 0;
        qint64 modified = 0; // ms since 1970-01-01 UTC, the floor

        bool operator==(const File &) const = default;
    };

    QString path;
    std::optional<QString> parent; // null for the root and for the empty request
    QStringList dirs;              // full paths
    QList<File> files;

    bool operator==(const FileListing &) const = default;

    // The whole reply line: "OK:", the compact object with its members in
    // wire order, non-ASCII written as it is, and the line feed.
    QByteArray build() const;

    // The object after a reply line's "OK:", read the way the phone reads it:
    // an absent or null member is empty, anything of another type is nullopt
    // with the reason in *error. "modified" must be there on every file.
    static std::optional<FileListing> parse(QByteArrayView json, QString *error = nullptr);
};

} // namespace tw

namespace tw {

// Reads a listing object as its bytes arrive, for folders too big to hold
// or parse in one go. Keeps the first maxEntries entries (folders and files
// in wire order) and only counts the rest; memory is bounded by the kept
// entries plus one entry being read.
class FileListingReader {
public:
    explicit FileListingReader(qsizetype maxEntries);

    // Feeds the next bytes of the object (never the line feed after it).
    // False once the bytes cannot be a listing; error() says why.
    bool feed(QByteArrayView bytes);
    // True when the object's closing brace has been read.
    bool complete() const { return m_state == State::done; }
    const QString &error() const { return m_error; }

    // Entries read since the last take, kept ones only.
    QStringList takeDirs();
    QList<FileListing::File> takeFiles();

    const QString &path() const { return m_path; }
    const std::optional<QString> &parent() const { return m_parent; }
    // Every entry seen so far, kept or not.
    qint64 entriesSeen() const { return m_seen; }
    qsizetype maxEntries() const { return m_max; }

    // One entry's JSON longer than this is refused.
    static constexpr qsizetype maxEntryBytes = 1024 * 1024;

private:
    enum class State { beforeObject, keyOrEnd, key, colon, value, afterValue, arrayStart, item, afterItem, done, failed };
    enum class Member { path, parent, dirs, files, other };
    bool fail(const QString &reason);
    bool afterMember(char c, char close, State more, State closed, const QString &unterminated);
    bool valueDone();
    bool itemDone();
    // Feeds one byte to the value being scanned; true when the value ended
    // (for a bare word: at the byte after it, which is then not consumed).
    bool scan(char c, bool &consumed);

    qsizetype m_max;
    State m_state = State::beforeObject;
    Member m_member = Member::other;
    QString m_error;
    QString m_path;
    std::optional<QString> m_parent;
    QStringList m_dirs;
    QList<FileListing::File> m_files;
    qint64 m_seen = 0;

    // The value being scanned.
    QByteArray m_value;
    bool m_keep = true;
    int m_depth = 0;
    bool m_inString = false;
    bool m_escape = false;
    bool m_started = false;
    bool m_word = false;
};

} // namespace tw
