#pragma once

#include <QObject>
#include <QString>

namespace tw {

// What the desktop console draws and calls of the browsers' trackpad: whether
// it listens, where, with which code, and for how many browsers.
class WebRemoteApi : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    ~WebRemoteApi() override = default;

    virtual bool isListening() const = 0;
    virtual quint16 port() const = 0;
    // The secret the page must send first.
    virtual QString code() const = 0;
    // Replaces the code and disconnects every browser that used the old one.
    virtual void newCode() = 0;
    // The page's address for a host, with the code in the fragment.
    virtual QString pageUrl(const QString &host) const = 0;
    virtual int sessionCount() const = 0;

signals:
    void changed();
    void sessionsChanged(int count);
};

} // namespace tw
