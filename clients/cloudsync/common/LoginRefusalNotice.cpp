/*
 * Turns a classified login failure into at most one console line until the next successful login.
 * loginFailed drops failures of kind Other and prints only for the caller that flips the shared
 * atomic flag from false. loggedIn resets that flag. lineFor builds the line from a lead-in, a
 * reason and optional advice.
 */
#include "LoginRefusalNotice.h"

#include "ConsoleNotice.h"

namespace Nuvaro {
namespace Sync {

void LoginRefusalNotice::loggedIn() {
    told = false;
}

void LoginRefusalNotice::loginFailed(Nuvaro::NuvaroConnector& connector, const LoginFailure& failure) {
    if (failure.kind == LoginFailure::Kind::Other)
        return;
    // exchange sets the flag and returns its old value in one step, so when two workers fail
    // together only one of them prints.
    if (told.exchange(true))
        return;
    consoleNotice(lineFor(connector, failure));
}

std::string LoginRefusalNotice::lineFor(Nuvaro::NuvaroConnector& connector, const LoginFailure& failure) {
    std::string said = "The server refused the login: ";
    std::string reason;
    std::string advice;
    switch (failure.refusal) {
    case LoginFailure::Refusal::Proxy:
        // The connector's text names the proxy and its answer.
        said.clear();
        // The lead-in is dropped here because the connector's proxy text already begins the
        // sentence.
        reason = connector.getLastError();
        if (reason.empty())
            reason = "The proxy refused the credentials";
        advice = "; check httpproxyuser and httpproxypassword in syncclientconfig.xml and restart";
        break;
    case LoginFailure::Refusal::BadLogin:
        reason = connector.getLastError();
        if (reason.empty())
            reason = "the user name or password was refused";
        advice = "; if the password changed, write the new one into syncconconfig.xml and restart";
        break;
    case LoginFailure::Refusal::TwoFactorCode:
        reason = "a two-factor code is required";
        break;
    case LoginFailure::Refusal::DeviceCode:
        reason = "the device code is required or not valid";
        break;
    case LoginFailure::Refusal::None:
        // A timed-out session gets a fixed reason; any other failure without a refusal uses the
        // connector's own text.
        reason = failure.kind == LoginFailure::Kind::SessionTimedOut ? "the device session timed out"
                                                                     : connector.getLastError();
        break;
    }
    return "Error: " + said + reason + ". Sync waits until a login succeeds" + advice + ".";
}

} // namespace Sync
} // namespace Nuvaro
