#include "console.h"

#include <cstdarg>
#include <cstdio>

#include "sync.h"

namespace {
constexpr size_t LINE_MAX_BYTES = 1024;

Mutex mu;
bool lineOpen GUARDED_BY(mu) = false;  // the trace's last bytes did not end a line

void emit(FILE* f, const char* format, va_list args) {
    char line[LINE_MAX_BYTES + 2];
    int n = vsnprintf(line, LINE_MAX_BYTES, format, args);
    if (n < 0) return;
    if (n > static_cast<int>(LINE_MAX_BYTES) - 1) n = static_cast<int>(LINE_MAX_BYTES) - 1;
    line[n++] = '\n';
    MutexLock lock(mu);
    if (lineOpen && f == stdout) fputc('\n', stdout);
    if (f == stdout) lineOpen = false;
    fwrite(line, 1, static_cast<size_t>(n), f);
    fflush(f);
}
}  // namespace

void consoleLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(stdout, format, args);
    va_end(args);
}

void consoleError(const char* format, ...) {
    va_list args;
    va_start(args, format);
    emit(stderr, format, args);
    va_end(args);
}

void consoleTrace(const char* text, size_t n) {
    if (n == 0) return;
    MutexLock lock(mu);
    fwrite(text, 1, n, stdout);
    fflush(stdout);
    lineOpen = text[n - 1] != '\n';
}
