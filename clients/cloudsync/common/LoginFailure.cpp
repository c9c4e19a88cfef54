/*
 * Turns a connector's failed-login flags into a LoginFailure; the first refusal flag found decides
 * the result, and only when none is set can the session timeout apply.
 */
#include "LoginFailure.h"

namespace Nuvaro {
namespace Sync {

namespace {

// Builds a Refused result; the kind and refusal are always set together here.
LoginFailure refused(LoginFailure::Refusal refusal) {
    LoginFailure failure;
    failure.kind = LoginFailure::Kind::Refused;
    failure.refusal = refusal;
    return failure;
}

} // namespace

LoginFailure classifyLoginFailure(const Nuvaro::NuvaroConnector& connector) {
    if (connector.isProxyRefused())
        return refused(LoginFailure::Refusal::Proxy);
    if (connector.is2FARequired())
        return refused(LoginFailure::Refusal::TwoFactorCode);
    if (connector.isBadLogin())
        return refused(LoginFailure::Refusal::BadLogin);
    if (connector.isDevAuthCodeRequired() || connector.isDevAuthInvalidCode())
        return refused(LoginFailure::Refusal::DeviceCode);
    // Defaults stay Other and None, so a timed-out session also reports Refusal::None.
    LoginFailure failure;
    if (connector.isDevAuthSessionTimeout())
        failure.kind = LoginFailure::Kind::SessionTimedOut;
    return failure;
}

} // namespace Sync
} // namespace Nuvaro
