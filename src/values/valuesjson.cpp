// The values' written forms: the JSON of one packet (MQTT, the live view), the pages'
// JSON, and the figures: a count of the values layer's work in /status, and each field's
// last value in /metrics.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "figures.h"
#include "sync.h"
#include "valuestore.h"

namespace {
// Appends printf-style to out[room] at `len`, never past its end; the new length.
size_t append(char* out, size_t room, size_t len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
size_t append(char* out, size_t room, size_t len, const char* format, ...) {
    if (len + 1 >= room) return len;
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(out + len, room - len, format, ap);
    va_end(ap);
    if (n < 0) return len;
    return len + static_cast<size_t>(n) < room ? len + static_cast<size_t>(n) : room - 1;
}

constexpr size_t VALUE_JSON_MAX = 2 * FIELD_TEXT_MAX + 8;  // a value as JSON, at its longest

// A value as JSON into out (VALUE_JSON_MAX bytes): a quoted, escaped text or a number.
void valueJson(bool isText, const char* text, double number, char* out) {
    if (!isText) {
        jsonNumber(number, out, VALUE_JSON_MAX);
        return;
    }
    char escaped[2 * FIELD_TEXT_MAX + 4];
    jsonText(text, escaped, sizeof escaped);
    snprintf(out, VALUE_JSON_MAX, "\"%s\"", escaped);
}

// Appends `"name":value` for each value of `m`, comma-separated.
size_t appendMembers(const ValuesMessage& m, char* out, size_t room, size_t len) {
    for (int i = 0; i < m.count; ++i) {
        const ValuesMessage::Value& v = m.values[i];
        char value[VALUE_JSON_MAX];
        valueJson(v.isText, v.text, v.number, value);
        len = append(out, room, len, "%s\"%s\":%s", i == 0 ? "" : ",", v.name, value);
    }
    return len;
}

// Prometheus label value: backslash, double quote and line feed escaped.
void labelText(const char* s, char* out, size_t room) {
    size_t n = 0;
    for (; *s != 0 && n + 3 < room; ++s) {
        const char c = *s;
        if (c == '\\' || c == '"' || c == '\n') out[n++] = '\\';
        out[n++] = c == '\n' ? 'n' : c;
    }
    out[n] = 0;
}

// One page at a time copies the last values out, into memory of its own rather than onto
// every connection's stack; it writes them into its text, never to a socket, while it holds it.
Mutex pageLock;
LastValue lastValues[VALUES_FIELDS_MAX] GUARDED_BY(pageLock);

void statusJson(FigureText& t) {
    t.add("\"values\":{\"decoded\":%llu,\"dropped\":%llu,\"unfiled\":%llu},",
          valueCounts.decoded.load(), valueCounts.dropped.load(), valueCounts.unfiled.load());
}

void metrics(FigureText& t) {
    metricValue(t, "values_decoded_total", "counter", "Packets a kind of the board description matched.",
                static_cast<long long>(valueCounts.decoded.load()));
    metricValue(t, "values_dropped_total", "counter",
                "Packets not decoded because the values queue was full.",
                static_cast<long long>(valueCounts.dropped.load()));
    MutexLock lock(pageLock);
    const int n = copyLastValues(lastValues, VALUES_FIELDS_MAX);
    for (int pass = 0; pass < 2; ++pass) {
        bool headDone = false;
        for (int i = 0; i < n; ++i) {
            const LastValue& v = lastValues[i];
            if (v.isText) continue;
            if (!headDone) {
                if (pass == 0)
                    metricHead(t, "board_value", "gauge", "The last value of each field of the board description.");
                else
                    metricHead(t, "board_value_timestamp_seconds", "gauge",
                               "When each field's last value arrived, seconds since the epoch.");
                headDone = true;
            }
            char name[2 * FIELD_NAME_MAX + 1], unit[2 * FIELD_UNIT_MAX + 1];
            labelText(v.key.name, name, sizeof name);
            labelText(v.key.unit, unit, sizeof unit);
            t.add("quillgate_board_value%s{from=\"%s\",field=\"%s\",unit=\"%s\"} ",
                  pass == 0 ? "" : "_timestamp_seconds", v.key.from, name, unit);
            if (pass == 1) {
                t.add("%.3f\n", v.t);
            } else if (std::isnan(v.number)) {
                t.add("NaN\n");
            } else if (std::isinf(v.number)) {
                t.add("%sInf\n", v.number > 0 ? "+" : "-");
            } else {
                t.add("%.10g\n", v.number);
            }
        }
    }
}

const FiguresProvider figures = {"values", 30, statusJson, metrics};
}  // namespace

int jsonNumber(double v, char* out, size_t room) {
    if (!std::isfinite(v)) return snprintf(out, room, "null");
    return snprintf(out, room, "%.10g", v);
}

size_t valuesJson(const ValuesMessage& m, char* out, size_t room) {
    size_t len = append(out, room, 0, "{\"t\":%.3f%s", m.t, m.count > 0 ? "," : "");
    len = appendMembers(m, out, room, len);
    return append(out, room, len, "}");
}

size_t liveValuesMessage(const ValuesMessage& m, char* out, size_t room) {
    size_t len = append(out, room, 0, "{\"values\":\"%s\",\"t\":%.3f,\"fields\":{", m.from, m.t);
    len = appendMembers(m, out, room, len);
    len = append(out, room, len, "},\"units\":{");
    const char* comma = "";
    for (int i = 0; i < m.count; ++i) {
        const ValuesMessage::Value& v = m.values[i];
        if (v.unit[0] == 0) continue;
        char unit[2 * FIELD_UNIT_MAX + 4];
        jsonText(v.unit, unit, sizeof unit);
        len = append(out, room, len, "%s\"%s\":\"%s\"", comma, v.name, unit);
        comma = ",";
    }
    return append(out, room, len, "}}");
}

void writeLastValuesJson(FigureText& t) {
    MutexLock lock(pageLock);
    const int n = copyLastValues(lastValues, VALUES_FIELDS_MAX);
    t.add("{");
    for (int i = 0; i < n; ++i) {
        const LastValue& v = lastValues[i];
        const bool first = i == 0 || strcmp(lastValues[i - 1].key.from, v.key.from) != 0;
        const bool last = i + 1 == n || strcmp(lastValues[i + 1].key.from, v.key.from) != 0;
        // A source's time is its newest field's.
        double newest = v.t;
        for (int j = i; first && j < n && strcmp(lastValues[j].key.from, v.key.from) == 0; ++j)
            if (lastValues[j].t > newest) newest = lastValues[j].t;
        if (first) t.add("%s\"%s\":{\"t\":%.3f", i == 0 ? "" : ",", v.key.from, newest);
        char value[VALUE_JSON_MAX];
        valueJson(v.isText, v.text, v.number, value);
        t.add(",\"%s\":%s%s", v.key.name, value, last ? "}" : "");
    }
    t.add("}\n");
}

void writeFieldListJson(FigureText& t) {
    MutexLock lock(pageLock);
    const int n = copyLastValues(lastValues, VALUES_FIELDS_MAX);
    t.add("{\"fields\":[");
    const char* comma = "";
    for (int i = 0; i < n; ++i) {
        const LastValue& v = lastValues[i];
        if (v.isText) continue;
        char unit[2 * FIELD_UNIT_MAX + 4];
        jsonText(v.key.unit, unit, sizeof unit);
        t.add("%s{\"from\":\"%s\",\"field\":\"%s\",\"unit\":\"%s\"}", comma, v.key.from, v.key.name,
              unit);
        comma = ",";
    }
    t.add("]}\n");
}

void registerValueFigures() { registerFigures(figures); }
