#pragma once
// The console: every line the gateway prints goes through here, whole and at once, so that
// lines of different threads never mix. The packet trace may leave a line open (a heartbeat's
// count group); the next line of any other kind then starts on a line of its own.
#include <cstddef>

// How much of the trace is printed (QUILLGATE_TRACE).
enum TraceLevel {
    TRACE_OFF = 0,      // start-up, status, warning and error lines only
    TRACE_PACKETS = 1,  // also a line per packet
    TRACE_ALL = 2,      // also the heartbeats' count groups and a line per connection
};

// Reads QUILLGATE_TRACE (all, packets or off; all when unset or empty) and whether the
// standard output and error are the journal's (JOURNAL_STREAM names them): then every line
// starts with its priority, <3> errors, <4> warnings, <6> status, <7> trace. False, after a
// line saying why, for another value.
bool consoleSetup();
// The trace level in force.
TraceLevel consoleTraceLevel();

// What a line is; it decides the stream, the journal's priority and whether it is printed.
enum class LineKind {
    Status,        // standard output, <6>: start-up and status lines
    Warning,       // standard output, <4>: something an operator should look at
    Connection,    // standard output, <7>, only with TRACE_ALL: a line about one connection
    Error,         // standard error, <3>
    SettingError,  // standard output as every start-up line, <3>: a setting that cannot be
                   // used, named with the reason
};

// The one way a line is printed: one line of `kind`, printf-style, without its line end.
void consoleLog(LineKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
#define consoleLine(...) consoleLog(LineKind::Status, __VA_ARGS__)
#define consoleWarning(...) consoleLog(LineKind::Warning, __VA_ARGS__)
#define consoleConnection(...) consoleLog(LineKind::Connection, __VA_ARGS__)
#define consoleError(...) consoleLog(LineKind::Error, __VA_ARGS__)
#define consoleSettingError(...) consoleLog(LineKind::SettingError, __VA_ARGS__)
// The `n` bytes of trace at `text` as they are; a line stays open when they end without one.
// Callers check consoleTraceLevel first.
void consoleTrace(const char* text, size_t n);
// The program ends: closes a trace line left open, flushes both streams and keeps the console
// for good, so that no thread prints (or half prints) a line after this. The caller then
// ends the process with _exit.
void consoleEnd();

// Lets a line through at most once every `periodMs`, the first at once: for lines that a
// fault could repeat without end. Times come from the caller's clock; one thread's own.
class LineGate {
  public:
    explicit constexpr LineGate(long long periodMs) : periodMs_(periodMs) {}
    // Whether a line may be printed at `nowMs`; if so, the period starts again.
    bool open(long long nowMs) {
        if (said_ && nowMs - lastMs_ < periodMs_) return false;
        said_ = true;
        lastMs_ = nowMs;
        return true;
    }

  private:
    long long periodMs_;
    long long lastMs_ = 0;
    bool said_ = false;
};
