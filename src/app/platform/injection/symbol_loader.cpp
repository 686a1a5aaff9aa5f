#include "platform/injection/symbol_loader.h"

#include <dlfcn.h>

namespace tw {

static QString lastDlError(const QString &fallback)
{
    const char *message = dlerror();
    return message ? QString::fromLocal8Bit(message) : fallback;
}

void *DlSymbolLoader::open(const QString &path, QString *error)
{
    dlerror();
    void *handle = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error)
        *error = lastDlError(QStringLiteral("cannot open ") + path);
    return handle;
}

void *DlSymbolLoader::resolve(void *library, const char *name, QString *error)
{
    dlerror();
    void *address = dlsym(library, name);
    if (!address && error)
        *error = lastDlError(QStringLiteral("symbol not found: ") + QLatin1String(name));
    return address;
}

} // namespace tw
