#pragma once
// Settings files (the users file, the TLS certificate and key) are read at start and again on
// SIGHUP, when an operator may have put anything at their path. Only a regular file is opened,
// and never in a way that waits: a FIFO or a device in its place would block the open, or
// wake a device, and hold the reload for good.
#include <cstdio>

#define REGULAR_FILE_MAX_BYTES (1 << 20)  // a settings file's size at most: its reading is short

// Opens the regular file at `path` for reading. Null when it is missing, cannot be opened, is
// anything but a regular file (checked before the open and again on what was opened) or is
// larger than REGULAR_FILE_MAX_BYTES, with `why` the reason for a console line.
FILE* openRegularFile(const char* path, const char** why);
