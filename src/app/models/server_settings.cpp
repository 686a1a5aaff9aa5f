/*
 * Loads and saves the desktop role's four switches through a preferences store, or the
 * process-wide store when given null. save writes every key and then returns the store's sync
 * result.
 */
#include "models/server_settings.h"

#include "platform/preferences_store.h"

namespace tw {

namespace {
// An invalid QVariant means the key is absent and yields the fallback; a present value is
// converted with toBool.
bool readBool(PreferencesStore *store, const QString &key, bool fallback)
{
    const QVariant v = store->value(key);
    return v.isValid() ? v.toBool() : fallback;
}
} // namespace

ServerSettings ServerSettings::load(PreferencesStore *store)
{
    if (!store)
        store = PreferencesStore::instance();
    ServerSettings s;
    s.useCustomCursor = readBool(store, keyUseCustomCursor, true);
    s.audioEnabled = readBool(store, keyAudioEnabled, false);
    s.audioLowLatency = readBool(store, keyAudioLowLatency, false);
    s.startAtLogin = readBool(store, keyStartAtLogin, false);
    return s;
}

bool ServerSettings::save(PreferencesStore *store, QString *error) const
{
    if (!store)
        store = PreferencesStore::instance();
    store->setValue(keyUseCustomCursor, useCustomCursor);
    store->setValue(keyAudioEnabled, audioEnabled);
    store->setValue(keyAudioLowLatency, audioLowLatency);
    store->setValue(keyStartAtLogin, startAtLogin);
    // The write only counts as saved once sync succeeds; on failure the store fills error.
    return store->sync(error);
}

} // namespace tw
