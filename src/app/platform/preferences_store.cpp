#include "platform/preferences_store.h"

#include <QFile>
#include <QSettings>

namespace tw {

namespace {
PreferencesStore *g_override = nullptr;
}

PreferencesStore *PreferencesStore::instance()
{
    if (g_override)
        return g_override;
    static SettingsPreferencesStore store;
    return &store;
}

void PreferencesStore::setInstance(PreferencesStore *store)
{
    g_override = store;
}

SettingsPreferencesStore::SettingsPreferencesStore()
    : m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("Tarnwick"), QStringLiteral("Tarnwick")))
{
}

SettingsPreferencesStore::SettingsPreferencesStore(const QString &iniPath)
    : m_settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{
}

SettingsPreferencesStore::~SettingsPreferencesStore() = default;

bool SettingsPreferencesStore::contains(const QString &key) const { return m_settings->contains(key); }
QVariant SettingsPreferencesStore::value(const QString &key) const { return m_settings->value(key); }
void SettingsPreferencesStore::setValue(const QString &key, const QVariant &value) { m_settings->setValue(key, value); }
void SettingsPreferencesStore::remove(const QString &key) { m_settings->remove(key); }

bool SettingsPreferencesStore::sync(QString *error)
{
    m_settings->sync();
    switch (m_settings->status()) {
    case QSettings::NoError:
        // It holds the web remote's code and the trusted phones: the user's alone.
        if (QFile::exists(m_settings->fileName()))
            QFile::setPermissions(m_settings->fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        return true;
    case QSettings::AccessError:
        if (error)
            *error = QStringLiteral("cannot write the settings file ") + m_settings->fileName();
        return false;
    case QSettings::FormatError:
        if (error)
            *error = QStringLiteral("the settings file is malformed: ") + m_settings->fileName();
        return false;
    }
    return true;
}

bool MemoryPreferencesStore::sync(QString *error)
{
    if (m_failing && error)
        *error = QStringLiteral("preferences store unavailable");
    return !m_failing;
}

} // namespace tw
