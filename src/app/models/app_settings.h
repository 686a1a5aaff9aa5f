#pragma once

#include <QString>
#include <QStringList>

namespace tw {

class PreferencesStore;

// The phone role's persistent configuration. No change notification: holders
// re-read the fields when they redraw.
struct AppSettings {
    static inline const QString keyMouseSpeed = QStringLiteral("mouse_speed");
    static inline const QString keyScrollSpeed = QStringLiteral("scroll_speed");
    static inline const QString keySavedIps = QStringLiteral("saved_ips");
    static inline const QString keyLastIp = QStringLiteral("last_ip");
    static inline const QString keyInvertScroll = QStringLiteral("invert_scroll");
    static inline const QString keyShowTrail = QStringLiteral("show_trail");
    static inline const QString keyUseCursor = QStringLiteral("use_cursor");
    static inline const QString keySoundEnabled = QStringLiteral("sound_enabled");
    static inline const QString keySoundVolume = QStringLiteral("sound_volume");
    static constexpr int maxSavedIps = 5;

    double mouseSpeed = 2.5;
    double scrollSpeed = 1.7;
    QStringList savedIps;
    QString lastIp;
    bool invertScroll = false;
    bool showTrail = true;
    bool useCursor = true;
    bool soundEnabled = false;
    double soundVolume = 0.5;

    // The store used by load/save when none is given; nullptr means the
    // process-wide one.
    PreferencesStore *store = nullptr;

    static AppSettings load(PreferencesStore *store = nullptr);
    // Writes all nine keys in order; false with a reason when the store failed.
    bool save(QString *error = nullptr) const;
    // Records ip as the most recent address (front of the list, at most 5) and saves.
    bool addIP(const QString &ip);
    // Forgets ip; lastIp falls back to the next most recent one. Saves.
    bool removeIP(const QString &ip);
};

} // namespace tw
