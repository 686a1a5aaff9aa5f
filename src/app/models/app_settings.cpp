/*
 * Reads and writes the phone role's settings through a preferences store, or the process-wide
 * store when none is set. load fills every field from its key or a default, save writes every
 * field and then syncs, and addIP and removeIP edit the recent-address list and lastIp in memory
 * before calling save.
 */
#include "models/app_settings.h"

#include "platform/preferences_store.h"

namespace tw {

AppSettings AppSettings::load(PreferencesStore *store)
{
    PreferencesStore *s = store ? store : PreferencesStore::instance();
    auto get = [s](const QString &key, const QVariant &fallback) {
        const QVariant v = s->value(key);
        return v.isValid() ? v : fallback;
    };
    AppSettings a;
    // The given store is kept, null included, so a later save writes to the same store it was
    // loaded from.
    a.store = store;
    a.mouseSpeed = get(keyMouseSpeed, 2.5).toDouble();
    a.scrollSpeed = get(keyScrollSpeed, 1.7).toDouble();
    a.savedIps = get(keySavedIps, QStringList()).toStringList();
    a.lastIp = get(keyLastIp, QString()).toString();
    a.invertScroll = get(keyInvertScroll, false).toBool();
    a.showTrail = get(keyShowTrail, true).toBool();
    a.useCursor = get(keyUseCursor, true).toBool();
    a.soundEnabled = get(keySoundEnabled, false).toBool();
    a.soundVolume = get(keySoundVolume, 0.5).toDouble();
    return a;
}

bool AppSettings::save(QString *error) const
{
    PreferencesStore *s = store ? store : PreferencesStore::instance();
    s->setValue(keyMouseSpeed, mouseSpeed);
    s->setValue(keyScrollSpeed, scrollSpeed);
    s->setValue(keySavedIps, savedIps);
    s->setValue(keyLastIp, lastIp);
    s->setValue(keyInvertScroll, invertScroll);
    s->setValue(keyShowTrail, showTrail);
    s->setValue(keyUseCursor, useCursor);
    s->setValue(keySoundEnabled, soundEnabled);
    s->setValue(keySoundVolume, soundVolume);
    return s->sync(error);
}

bool AppSettings::addIP(const QString &ip)
{
    // The address moves to the front with no duplicate. For example, [a,b,c,d,e] plus c gives
    // [c,a,b,d,e], while [a,b,c,d,e] plus f gives six entries and the loop drops e.
    savedIps.removeAll(ip);
    savedIps.prepend(ip);
    while (savedIps.size() > maxSavedIps)
        savedIps.removeLast();
    lastIp = ip;
    return save();
}

bool AppSettings::removeIP(const QString &ip)
{
    // Only the first occurrence is removed.
    savedIps.removeOne(ip);
    if (lastIp == ip)
        lastIp = savedIps.isEmpty() ? QString() : savedIps.first();
    return save();
}

} // namespace tw
