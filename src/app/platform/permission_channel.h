#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tw {

// The host's method channel "com.tarnwick/permissions". The library calls a
// method by name; the host installs the handler. A method the host does not
// know answers notImplemented.
class PermissionChannel {
public:
    static inline const QString name = QStringLiteral("com.tarnwick/permissions");
    static inline const QString requestMicrophoneAccess = QStringLiteral("requestMicrophoneAccess");

    struct Answer {
        bool notImplemented = false;
        QVariant value;
    };
    using Handler = std::function<QCoro::Task<Answer>(const QString &method)>;

    // Installed by the host program; a second install replaces the first.
    static void install(Handler handler);
    static bool isInstalled();
    // Answers notImplemented when no host handler is installed.
    static QCoro::Task<Answer> invoke(const QString &method);
};

// Microphone authorisation as the system reports it.
enum class MicAuthorization { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

// The system side of the microphone request, behind an interface so the
// decision below can be tested with a fake status.
class MicrophoneAuthority {
public:
    virtual ~MicrophoneAuthority() = default;
    virtual int authorizationStatus() = 0;                 // a MicAuthorization value, or anything else
    virtual QCoro::Task<bool> requestAccess() = 0;        // asks the user
    virtual void openPrivacySettings() = 0;                // the microphone privacy page
};

// Answers "requestMicrophoneAccess": asks when not determined, opens the
// privacy page when restricted or denied, true when authorised, false else.
QCoro::Task<bool> answerMicrophoneRequest(MicrophoneAuthority &authority);

// The channel handler the host installs: "requestMicrophoneAccess" through
// the authority, every other method notImplemented.
PermissionChannel::Handler makePermissionHandler(std::shared_ptr<MicrophoneAuthority> authority);

// Linux has no per-application microphone permission: always authorised.
class GrantedMicrophoneAuthority final : public MicrophoneAuthority {
public:
    int authorizationStatus() override { return int(MicAuthorization::authorized); }
    QCoro::Task<bool> requestAccess() override { co_return true; }
    void openPrivacySettings() override {}
};

} // namespace tw
