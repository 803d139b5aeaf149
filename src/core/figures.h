#pragma once
// The figures of "/status" and "/metrics": each subsystem registers a provider at start-up
// that writes its part of the JSON object and of the Prometheus text, so the page that serves
// them knows none of them. Providers read counters and queue sizes without a lock of theirs,
// so a scrape never holds up the board link, and write on the stack: no allocation.
#include <cstddef>

constexpr size_t FIGURES_BYTES = 8192;  // the longest answer, with room to spare

// Appends printf-style to a fixed buffer; what does not fit is cut, never overrun.
struct FigureText {
    char buf[FIGURES_BYTES];
    size_t len = 0;
    void add(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// Writes `s` as a JSON string's content (quotes, backslashes and controls escaped) into
// `out` of `room` bytes, cut short when it does not fit, always terminated.
void jsonText(const char* s, char* out, size_t room);
// One metric's HELP and TYPE lines, for the metric quillgate_`name`.
void metricHead(FigureText& t, const char* name, const char* type, const char* help);

struct FiguresProvider {
    const char* name;  // a second registration under this name replaces the first
    int rank;          // the parts are written by rank, lowest first
    // Appends the provider's members of the status object, each followed by a comma.
    void (*json)(FigureText& t);
    // Appends the provider's metrics, each with its HELP and TYPE lines.
    void (*prometheus)(FigureText& t);
};

constexpr int FIGURES_PROVIDERS_MAX = 8;

// Adds `provider` (static storage), or replaces the one of its name; at start-up. False when
// FIGURES_PROVIDERS_MAX are registered already.
bool registerFigures(const FiguresProvider& provider);
// Appends every provider's JSON members, by rank.
void writeFiguresJson(FigureText& t);
// Appends every provider's metrics, by rank.
void writeFiguresPrometheus(FigureText& t);
