#pragma once

#include <QString>

namespace tw {

// Opens shared libraries and resolves functions by name, so that platform
// backends never link against what a machine may lack. Tests hand in fakes.
class SymbolLoader {
public:
    virtual ~SymbolLoader() = default;
    // A handle for the library at path, or nullptr with the reason in *error.
    virtual void *open(const QString &path, QString *error) = 0;
    // The function's address, or nullptr with the reason in *error.
    virtual void *resolve(void *library, const char *name, QString *error) = 0;
};

// dlopen/dlsym. Libraries stay loaded for the life of the process.
class DlSymbolLoader final : public SymbolLoader {
public:
    void *open(const QString &path, QString *error) override;
    void *resolve(void *library, const char *name, QString *error) override;
};

} // namespace tw
