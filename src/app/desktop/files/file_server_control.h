#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tw {

// What the input server needs of the file and command server it runs beside
// itself: start, stop, and which phone address may use it.
class FileServerControl {
public:
    virtual ~FileServerControl() = default;
    // Binds its ports; an empty text on success, else the error.
    virtual QCoro::Task<QString> start() = 0;
    virtual QCoro::Task<> stop() = 0;
    // The one phone allowed to use the server; "" allows nobody. With a key
    // id, only TLS connections whose peer holds that key; without one (a
    // phone speaking version 1), plain connections from the address.
    virtual void allowClient(const QString &address, const QByteArray &keyId = {}) = 0;
};

using FileServerFactory = std::function<std::unique_ptr<FileServerControl>()>;

} // namespace tw
