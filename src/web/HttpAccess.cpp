// The access check at the end of a request head: the Host and Origin a browser names, and
// the login its credentials give. Relies on the origin and login tables of Access.h.
#include <openssl/crypto.h>
#include <unistd.h>

#include "Hosts.h"
#include "Http.h"
#include "Web.h"
#include "console.h"

Reply HttpRequest::checkAccess() {
    // A page whose name was made to point here (DNS rebinding) names itself as Host, and as
    // its own origin: only the machine's names and IP literals are served.
    if (hostLen < 0) return Reply::BadRequest;  // two Host lines, or one too long
    if (hostLen > 0 && !hostAllowed(host)) return Reply::Forbidden;
    const bool changes = method == Method::Post || upgrade == Upgrade::Asked;
    // A browser names the page behind every such request; scripts and curl send none.
    if (changes && originLen != 0 &&
        (originLen < 0 || hostLen < 0 || !originAllowed(origin, hostLen > 0 ? host : "", webTls())))
        return Reply::Forbidden;
    role = ROLE_CONTROL;
    if (!loginRequired()) return Reply::Ok;
    if (authLen == 0) {  // a browser's first request: it asks the user, then sends them
        slot.askLogin = true;
        return Reply::Unauthorized;
    }
    role = authLen > 0 ? roleFor(authorization, static_cast<size_t>(authLen), &login) : ROLE_NONE;
    OPENSSL_cleanse(authorization, sizeof authorization);
    if (role == ROLE_NONE) {
        consoleWarning("login failed from %s", slot.peerName);
        sleep(1);  // guessing costs a second a try on each connection
        slot.askLogin = true;
        return Reply::Unauthorized;
    }
    if (role != ROLE_CONTROL && method == Method::Post) return Reply::Forbidden;
    return Reply::Ok;
}
