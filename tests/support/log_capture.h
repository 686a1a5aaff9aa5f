#pragma once

#include <QStringList>
#include <QtGlobal>

namespace tw::test {

// Collects every debug line while it exists. Lines are echoed to stderr only
// when TW_TEST_VERBOSE is set.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    void clear();
    // Lines that contain text.
    QStringList matching(const QString &text) const;
    bool contains(const QString &text) const { return !matching(text).isEmpty(); }
    int count(const QString &text) const { return int(matching(text).size()); }
    // Spins the event loop until a line containing text appears.
    bool waitFor(const QString &text, int timeoutMs = 5000) const;

    // The message with a "[TAG HH:MM:SS.mmm] " prefix removed, if it has one.
    static QString stripTime(const QString &line);
};

} // namespace tw::test
