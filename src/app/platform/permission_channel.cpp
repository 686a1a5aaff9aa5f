#include "platform/permission_channel.h"

namespace tw {

namespace {
PermissionChannel::Handler &handlerSlot()
{
    static PermissionChannel::Handler handler;
    return handler;
}
} // namespace

void PermissionChannel::install(Handler handler) { handlerSlot() = std::move(handler); }
bool PermissionChannel::isInstalled() { return bool(handlerSlot()); }

QCoro::Task<PermissionChannel::Answer> PermissionChannel::invoke(const QString &method)
{
    Handler handler = handlerSlot(); // a copy: the slot may be replaced while we wait
    if (!handler)
        co_return Answer{true, {}};
    co_return co_await handler(method);
}

QCoro::Task<bool> answerMicrophoneRequest(MicrophoneAuthority &authority)
{
    switch (authority.authorizationStatus()) {
    case int(MicAuthorization::notDetermined):
        co_return co_await authority.requestAccess();
    case int(MicAuthorization::restricted):
    case int(MicAuthorization::denied):
        authority.openPrivacySettings();
        co_return false;
    case int(MicAuthorization::authorized):
        co_return true;
    default:
        co_return false;
    }
}

namespace {
// A free coroutine, so its arguments live in the frame rather than in a
// lambda that may be gone before it resumes.
QCoro::Task<PermissionChannel::Answer> handle(std::shared_ptr<MicrophoneAuthority> authority, QString method)
{
    if (method != PermissionChannel::requestMicrophoneAccess)
        co_return PermissionChannel::Answer{true, {}};
    const bool granted = co_await answerMicrophoneRequest(*authority);
    co_return PermissionChannel::Answer{false, granted};
}
} // namespace

PermissionChannel::Handler makePermissionHandler(std::shared_ptr<MicrophoneAuthority> authority)
{
    return [authority](const QString &method) { return handle(authority, method); };
}

} // namespace tw
