// The tables of the HTTP side's words: status texts, media types, methods and header names.
#include "HttpTypes.h"

#include <cstring>

// Fixed word tables whose positions are the numeric values of the enums in HttpTypes.h, so an
// entry moved here without its enumerator silently changes meaning. Output code indexes them by
// enum; findString goes the other way, from received bytes to an index.
const char* HTTP11 = "HTTP/1.1 ";

// "200 OK" stands twice because Reply::Ok (0) and Reply::OkText (7) are separate codes with
// separate counters.
const char* const responses[] = {"200 OK",
                                 "400 Bad Request",
                                 "501 Not Implemented",
                                 "505 HTTP Version Not Supported",
                                 "403 Forbidden",
                                 "404 Not Found",
                                 "502 Bad Gateway",
                                 "200 OK",
                                 "503 Service Unavailable",
                                 "408 Request Timeout",
                                 "500 Internal Server Error",
                                 "507 Insufficient Storage",
                                 "401 Unauthorized",
                                 nullptr};

// Has no closing null, so findString must not be run over it.
const char* const contentTypes[] = {"text/plain",
                                    "text/css",
                                    "text/html",
                                    "application/octet-stream",
                                    "application/javascript",
                                    "application/json",
                                    "text/plain; version=0.0.4"};

const char* const possibleMethods[] = {"GET", "POST", "HEAD", nullptr};
// Matching is case-sensitive, so a field name must be lower-cased before the lookup; "host" then
// gives 7, Header::Host.
const char* const possibleHeaders[] = {"connection",
                                       "content-length",
                                       "upgrade",
                                       "sec-websocket-key",
                                       "transfer-encoding",
                                       "sec-websocket-protocol",
                                       "origin",
                                       "host",
                                       "authorization",
                                       nullptr};

int findString(const char* what, size_t len, const char* const* where) {
    for (int i = 0; where[i] != nullptr; ++i) {
        // The length test comes first: it keeps memcmp inside both strings, and `what` needs no
        // terminator.
        if (strlen(where[i]) == len && memcmp(what, where[i], len) == 0) return i;
    }
    // Converted to u8, -1 becomes 255, the value of Method::Unknown.
    return -1;
}
