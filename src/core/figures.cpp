// The registry of figures providers and the text they are written into.
#include "figures.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "immortal.h"
#include "sync.h"

namespace {
struct Registry {
    Mutex lock;  // the providers and their count: registered at start-up, read by scrapes
    const FiguresProvider* providers[FIGURES_PROVIDERS_MAX] GUARDED_BY(lock) = {};
    int count GUARDED_BY(lock) = 0;
};
Immortal<Registry> registry;  // connection threads may still scrape while exit() runs

// Calls `write` of every provider, by rank (registration keeps them sorted).
void writeAll(FigureText& t, void (*FiguresProvider::*write)(FigureText&)) {
    Registry& r = *registry;
    MutexLock held(r.lock);
    for (int i = 0; i < r.count; ++i) (r.providers[i]->*write)(t);
}
}  // namespace

void FigureText::add(const char* format, ...) {
    if (len >= sizeof buf - 1) return;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf + len, sizeof buf - len, format, args);
    va_end(args);
    if (n > 0) len += static_cast<size_t>(n) < sizeof buf - len ? n : sizeof buf - 1 - len;
}

void jsonText(const char* s, char* out, size_t room) {
    size_t n = 0;
    for (; *s != 0 && n + 7 < room; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out[n++] = '\\';
            out[n++] = static_cast<char>(c);
        } else if (c < 0x20) {
            n += static_cast<size_t>(snprintf(out + n, room - n, "\\u%04x", c));
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = 0;
}

void metricHead(FigureText& t, const char* name, const char* type, const char* help) {
    t.add("# HELP quillgate_%s %s\n# TYPE quillgate_%s %s\n", name, help, name, type);
}

namespace {
int depthOf(const Figure& f) {
    int d = 0;
    while (d < 3 && f.path[d] != nullptr) ++d;
    return d;  // the key's place is d - 1; its groups come before
}

// How many groups of `f` are also the groups of `g`, from the outermost.
int sharedGroups(const Figure& f, const Figure& g) {
    int k = 0;
    while (k < depthOf(f) - 1 && k < depthOf(g) - 1 && strcmp(f.path[k], g.path[k]) == 0) ++k;
    return k;
}
}  // namespace

void writeFigureRowsJson(FigureText& t, const Figure* rows, int n) {
    int open = 0;  // groups of the previous row left open
    for (int i = 0; i < n; ++i) {
        const Figure& f = rows[i];
        const int shared = i > 0 ? sharedGroups(rows[i - 1], f) : 0;
        for (; open > shared; --open) t.add(open == 1 ? "}," : "}");
        if (i > 0 && open > 0) t.add(",");  // a member behind another in the same group
        for (; open < depthOf(f) - 1; ++open) t.add("\"%s\":{", f.path[open]);
        t.add(open == 0 ? "\"%s\":%llu," : "\"%s\":%llu", f.path[open], f.read());
    }
    for (; open > 0; --open) t.add(open == 1 ? "}," : "}");
}

void writeFigureRowsPrometheus(FigureText& t, const Figure* rows, int n) {
    for (int i = 0; i < n; ++i) {
        const Figure& f = rows[i];
        if (f.help != nullptr) {
            const size_t name = strcspn(f.metric, "{");
            t.add("# HELP quillgate_%.*s %s\n# TYPE quillgate_%.*s %s\n", static_cast<int>(name),
                  f.metric, f.help, static_cast<int>(name), f.metric, f.type);
        }
        t.add("quillgate_%s %llu\n", f.metric, f.read());
    }
}

void metricValue(FigureText& t, const char* name, const char* type, const char* help,
                 long long value) {
    metricHead(t, name, type, help);
    t.add("quillgate_%s %lld\n", name, value);
}

bool registerFigures(const FiguresProvider& provider) {
    Registry& r = *registry;
    MutexLock held(r.lock);
    int at = 0;
    while (at < r.count && strcmp(r.providers[at]->name, provider.name) != 0) ++at;
    if (at == r.count && r.count == FIGURES_PROVIDERS_MAX) return false;
    if (at < r.count) {  // the old one leaves its place
        for (int i = at; i + 1 < r.count; ++i) r.providers[i] = r.providers[i + 1];
        --r.count;
    }
    at = r.count;
    while (at > 0 && r.providers[at - 1]->rank > provider.rank) {
        r.providers[at] = r.providers[at - 1];
        --at;
    }
    r.providers[at] = &provider;
    ++r.count;
    return true;
}

void writeFiguresJson(FigureText& t) { writeAll(t, &FiguresProvider::json); }

void writeFiguresPrometheus(FigureText& t) { writeAll(t, &FiguresProvider::prometheus); }
