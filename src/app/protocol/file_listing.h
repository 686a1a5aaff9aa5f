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
