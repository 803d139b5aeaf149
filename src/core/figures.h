#pragma once
// The figures of "/status" and "/metrics": each subsystem registers a provider at start-up
// that writes its part of the JSON object and of the Prometheus text, so the page that serves
// them knows none of them. Providers read counters and queue sizes without a lock of theirs,
// so a scrape never holds up the board link, and write on the stack: no allocation.
#include <cstddef>

// The longest answer, with room to spare: the board's values add two lines a field.
constexpr size_t FIGURES_BYTES = 32768;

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
// A metric of one value without labels: its HELP and TYPE lines, then quillgate_`name` `value`.
void metricValue(FigureText& t, const char* name, const char* type, const char* help,
                 long long value);

// One number shown on both pages, listed once: its place in the status object and its
// metric. Rows of one provider come in page order; a metric's rows follow one another.
struct Figure {
    const char* path[3];  // JSON: the groups and the key ({"dropped", "to_board", "down"});
                          // unused places null
    const char* metric;   // after quillgate_, with its labels: "packets_total{direction=\"to_board\"}"
    const char* type;     // with `help`, on the first row of a metric: its TYPE and HELP lines
    const char* help;     // null on the metric's further rows
    unsigned long long (*read)();  // the value, read as the page is written
};

// Appends the rows' members of the status object, the groups opened and closed as the paths
// change, each top-level member followed by a comma.
void writeFigureRowsJson(FigureText& t, const Figure* rows, int n);
// Appends the rows' metrics, each metric's HELP and TYPE lines before its first row.
void writeFigureRowsPrometheus(FigureText& t, const Figure* rows, int n);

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
