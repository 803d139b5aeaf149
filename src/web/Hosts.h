#pragma once
#include "lifecycle.h"
// The names the gateway answers to, against DNS rebinding: a page whose own name is made to
// point here sends that name as Host, so a request naming a host other than this machine's
// names, those of QUILLGATE_HOSTS and IP literals is refused. Also how two origins compare.
// The names are learnt at start and only read afterwards.

#define HOSTS_LISTED_MAX 16    // names QUILLGATE_HOSTS may list
#define HOSTS_OWN_MAX 16       // names of the machine itself kept
#define HOST_NAME_BYTES 256    // bytes of one name, terminator included
#define HOSTS_RESOLVE_MS 1000  // how long the start waits for the canonical host name

// Reads QUILLGATE_HOSTS and learns the machine's names: gethostname(), /etc/hostname, the
// names of /etc/hosts lines that hold one of them, and the canonical name the resolver gives
// within HOSTS_RESOLVE_MS (each also without its domain). Start::Ok, or BadSetting after a
// line saying what is wrong with the list.
Start startHosts();
// Whether a request whose Host header's value is `host` may be served: an IPv4 literal, a
// bracketed IPv6 literal, `localhost` or a name learnt by startHosts, each with or without a
// port (up to 5 digits). Names are compared whole, ignoring ASCII case.
bool hostAllowed(const char* host);
// Whether the origins `a` and `b` ("scheme://host[:port]") are the same: scheme and host
// compared ignoring ASCII case, a missing port standing for the scheme's default (80 for
// http, 443 for https). Anything that is not such an origin equals nothing.
bool sameOrigin(const char* a, const char* b);
