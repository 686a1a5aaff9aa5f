#pragma once

#include <QString>

namespace tw {

class PreferencesStore;

// The desktop role's persistent switches.
struct ServerSettings {
    static inline const QString keyUseCustomCursor = QStringLiteral("server_use_tw_cursor");
    static inline const QString keyAudioEnabled = QStringLiteral("server_audio_enabled");
    static inline const QString keyAudioLowLatency = QStringLiteral("server_audio_low_latency");
    static inline const QString keyStartAtLogin = QStringLiteral("server_start_at_login");

    bool useCustomCursor = true;
    bool audioEnabled = false;
    bool audioLowLatency = false;
    bool startAtLogin = false;

    // Reads the four keys; an absent key gives the default.
    static ServerSettings load(PreferencesStore *store = nullptr);
    // Writes all four keys in order; false with a reason when the store failed.
    bool save(PreferencesStore *store = nullptr, QString *error = nullptr) const;

    bool operator==(const ServerSettings &) const = default;
};

} // namespace tw
