#include "platform/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tw {

namespace {
PreferencesStore *g_override = nullptr;

constexpr auto kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr auto kOwnerOnlyFolder = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;

// The file holds the web remote's code and the trusted phones: it must never
// be readable by others, not even for the moment it is first written. The
// file is written through a temporary that takes the existing file's mode,
// so it is made (empty, 0600) before the first write, and a wider mode left
// by an older version is narrowed before the next one.
void prepareOwnerOnly(const QString &path, bool ownFolder)
{
    const QFileInfo info(path);
    const QString folder = info.absolutePath();
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        ::mkdir(QFile::encodeName(folder).constData(), 0700);
    } else if (ownFolder) {
        QFile::setPermissions(folder, kOwnerOnlyFolder);
    }
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        return;
    }
    if (errno == EEXIST)
        QFile::setPermissions(path, kOwnerOnly);
}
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
    // In the native location the folder is ours alone as well.
    prepareOwnerOnly(m_settings->fileName(), m_settings->format() == QSettings::NativeFormat);
    m_settings->sync();
    switch (m_settings->status()) {
    case QSettings::NoError:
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
