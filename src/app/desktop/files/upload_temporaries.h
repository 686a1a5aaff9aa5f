#pragma once

#include <QString>

namespace tw {

class Clock;

// The upload temporaries this program has made and not yet renamed or
// removed, kept in a small file in the settings folder. A temporary of a
// run that ended without cleaning up (a crash, a kill) is hidden from the
// phone's listing, so the phone cannot remove it: the next start does.
// Only what is listed here is ever removed, and only while it is still the
// very file that was made (same device and inode, a regular file of ours,
// an upload temporary's name).
class UploadTemporaries {
public:
    UploadTemporaries(QString registryPath, Clock *clock);

    // A temporary was just created (its descriptor is open).
    void add(const QString &path);
    // The temporary took its final name or was deleted.
    void remove(const QString &path);
    // Removes every listed temporary no upload of this process is writing,
    // with a log line each; the number removed.
    int sweep();

    QString registryPath() const { return m_path; }
    // "upload-temporaries" in the settings folder.
    static QString defaultRegistryPath();
    // Entries past this are not listed (the oldest go first).
    static constexpr int maxEntries = 1024;

private:
    struct Entry;
    QList<Entry> read() const;
    void write(const QList<Entry> &entries) const;

    QString m_path;
    Clock *m_clock;
};

} // namespace tw
