#pragma once
// The console: every line the gateway prints goes through here, whole and at once, so that
// lines of different threads never mix. The packet trace may leave a line open (a heartbeat's
// count group); the next line of any other kind then starts on a line of its own.
#include <cstddef>

// One line on the standard output, printf-style, without its line end.
void consoleLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
// One line on the standard error, printf-style, without its line end.
void consoleError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The `n` bytes of trace at `text` as they are; a line stays open when they end without one.
void consoleTrace(const char* text, size_t n);
