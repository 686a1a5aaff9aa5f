#pragma once

// The product site's update manifest: a JSON object with the newest
// version, its notes, and per platform a download address and a SHA-256
// digest. Pure parsing, no network.

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

namespace tw::update {

struct Manifest {
    QString version;               // as given, untrimmed; "" when absent
    QString notes;                 // "" when absent
    QString downloadUrl;           // the platform's address, never empty
    std::optional<QString> sha256; // the platform's digest, when given
};

// The manifest's entries for one platform key ("linux", "macos"); nullopt
// with the reason in *error for a body that is not UTF-8, not a JSON object,
// has a member of the wrong type, or no address for the platform.
std::optional<Manifest> parseManifest(const QByteArray &body, const QString &platformKey,
                                      QString *error = nullptr);

// "v1.2.3+build" -> 1, 2, 3; a part that is not a number counts as 0.
QList<int> versionParts(const QString &text);
// Whether text names a later version than running.
bool isNewerVersion(const QString &text, const QString &running);

} // namespace tw::update
