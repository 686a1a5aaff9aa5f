#pragma once

#include <QString>
#include <QVariant>
#include <memory>

class QSettings;

namespace tw {

// The per-user key-value store both roles keep their settings in.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    virtual bool contains(const QString &key) const = 0;
    // An invalid QVariant when the key is absent.
    virtual QVariant value(const QString &key) const = 0;
    virtual void setValue(const QString &key, const QVariant &value) = 0;
    virtual void remove(const QString &key) = 0;
    // Writes pending changes; false with a reason when the store failed.
    virtual bool sync(QString *error = nullptr) = 0;

    // The process-wide store: QSettings in the user's configuration folder
    // unless a test installed another one.
    static PreferencesStore *instance();
    // Installs store as the process-wide one (not owned); nullptr restores
    // the default.
    static void setInstance(PreferencesStore *store);
};

// QSettings in the native per-user location ("Tarnwick/Tarnwick"), or in an
// INI file at the given path.
class SettingsPreferencesStore final : public PreferencesStore {
public:
    SettingsPreferencesStore();
    explicit SettingsPreferencesStore(const QString &iniPath);
    ~SettingsPreferencesStore() override;

    bool contains(const QString &key) const override;
    QVariant value(const QString &key) const override;
    void setValue(const QString &key, const QVariant &value) override;
    void remove(const QString &key) override;
    bool sync(QString *error = nullptr) override;

private:
    std::unique_ptr<QSettings> m_settings;
};

// In memory; for tests and as a fallback.
class MemoryPreferencesStore final : public PreferencesStore {
public:
    bool contains(const QString &key) const override { return m_values.contains(key); }
    QVariant value(const QString &key) const override { return m_values.value(key); }
    void setValue(const QString &key, const QVariant &value) override { m_values.insert(key, value); ++m_writes; }
    void remove(const QString &key) override { m_values.remove(key); }
    bool sync(QString *error = nullptr) override;

    // Makes every later sync fail, to exercise callers' error paths.
    void setFailing(bool failing) { m_failing = failing; }
    int writeCount() const { return m_writes; }

private:
    QVariantMap m_values;
    bool m_failing = false;
    int m_writes = 0;
};

} // namespace tw
