#pragma once

#include <QPointer>
#include <QSet>
#include <QString>
#include <memory>

namespace tw {

class Clock;
class DataUsage;
class FileConn;
class UploadTemporaries;

// What the server shares with its connections; connections may outlive the
// server, so it is reference-counted.
struct FileServerContext {
    QPointer<DataUsage> usage;
    Clock *clock = nullptr;
    QString rootPath;
    QString homePath; // the answer to "TWHOME"
    int maxCommands = 16;
    int connections = 0;
    int commands = 0;
    // The connections alive now, so a phone's session can end them all.
    QSet<FileConn *> live;
    // Where upload temporaries are listed until they are done with; none when null.
    std::shared_ptr<UploadTemporaries> temporaries;
};

} // namespace tw
