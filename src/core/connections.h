#pragma once
// Limits of the web side's connections that the live view, which writes on some of them,
// keeps too.

#define MAX_SESSION_NUM 10
#define MAX_SEND_TIMEOUT 10  // seconds a send may wait for the peer to take data
