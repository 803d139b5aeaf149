#include "console.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings.h"
#include "sync.h"

namespace {
constexpr size_t LINE_MAX_BYTES = 1024;

Mutex mu;
bool lineOpen GUARDED_BY(mu) = false;  // the trace's last bytes did not end a line

// Set once by consoleSetup, before any other thread runs.
TraceLevel level = TRACE_ALL;
bool journalOut = false, journalErr = false;  // the stream is the journal's: lines get priorities

// Whether descriptor `fd` is the stream JOURNAL_STREAM ("DEVICE:INODE") names.
bool isJournal(int fd, const char* stream) {
    struct stat st;
    unsigned long long dev = 0, ino = 0;
    return stream != nullptr && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
           fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// `priority` is the journal's "<N>" prefix, used only when `f` is the journal.
void emit(FILE* f, const char* priority, const char* format, va_list args) {
    char line[LINE_MAX_BYTES + 2];
    int n = vsnprintf(line, LINE_MAX_BYTES, format, args);
    if (n < 0) return;
    if (n > static_cast<int>(LINE_MAX_BYTES) - 1) n = static_cast<int>(LINE_MAX_BYTES) - 1;
    line[n++] = '\n';
    const bool journal = f == stdout ? journalOut : journalErr;
    MutexLock lock(mu);
    if (lineOpen && f == stdout) fputc('\n', stdout);
    if (f == stdout) lineOpen = false;
    if (journal) fputs(priority, f);
    fwrite(line, 1, static_cast<size_t>(n), f);
    fflush(f);
}
}  // namespace

bool consoleSetup() {
    const char* stream = getenv("JOURNAL_STREAM");
    journalOut = isJournal(1, stream);
    journalErr = isJournal(2, stream);
    static const TraceLevel levels[] = {TRACE_ALL, TRACE_PACKETS, TRACE_OFF};
    const int i = settingChoice("QUILLGATE_TRACE", {"all", "packets", "off"}, "all, packets or off");
    if (i < 0) return false;
    level = levels[i];
    return true;
}

TraceLevel consoleTraceLevel() { return level; }

void consoleLog(LineKind kind, const char* format, ...) {
    if (kind == LineKind::Connection && level < TRACE_ALL) return;
    static const char* const priority[] = {"<6>", "<4>", "<7>", "<3>", "<3>"};
    va_list args;
    va_start(args, format);
    emit(kind == LineKind::Error ? stderr : stdout, priority[static_cast<int>(kind)], format, args);
    va_end(args);
}

void consoleTrace(const char* text, size_t n) {
    if (n == 0) return;
    MutexLock lock(mu);
    if (journalOut && !lineOpen) fputs("<7>", stdout);
    fwrite(text, 1, n, stdout);
    fflush(stdout);
    lineOpen = text[n - 1] != '\n';
}

void consoleEnd() NO_THREAD_SAFETY_ANALYSIS {  // returns holding the console, for good
    mu.lock();
    if (lineOpen) fputc('\n', stdout);
    fflush(stdout);
    fflush(stderr);
}
