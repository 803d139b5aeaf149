// The values pages. Every answer is copied out of the store first and written after, so a
// slow client never holds the store; the history's length is counted before it is sent.
#include "HttpValues.h"

#include <cstdio>
#include <cstring>

#include "figures.h"
#include "values.h"

namespace {
// Copies `value` of the query member `key=` from `query` into out[room]; false when the
// member is missing, empty or too long. Members are separated by '&'.
bool member(const char* query, const char* key, char* out, size_t room) {
    const size_t keyLen = strlen(key);
    for (const char* at = query; at != nullptr && *at != 0;) {
        const char* end = strchr(at, '&');
        const size_t len = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        if (len > keyLen && strncmp(at, key, keyLen) == 0 && at[keyLen] == '=') {
            const size_t n = len - keyLen - 1;
            if (n == 0 || n >= room) return false;
            memcpy(out, at + keyLen + 1, n);
            out[n] = 0;
            return true;
        }
        at = end != nullptr ? end + 1 : nullptr;
    }
    return false;
}

// One point as the history writes it, with the comma before all but the first.
int pointText(const HistoryPoint& p, bool first, char* out, size_t room) {
    char value[32];
    jsonNumber(p.value, value, sizeof value);
    return snprintf(out, room, "%s[%u,%s]", first ? "" : ",", p.second, value);
}
}  // namespace

bool ValuesEndpoint::select(const char* target, const char* query, Reply& reply) {
    const bool last = strcmp(target, "/values") == 0;
    if (!last && strcmp(target, "/values/history") != 0) return false;
    reply = Reply::Ok;
    if (!valuesOn()) {
        reply = Reply::NotFound;
    } else if (last) {
        page = Page::Last;
    } else if (query == nullptr || query[0] == 0) {
        page = Page::Fields;
    } else if (member(query, "from", from, sizeof from) &&
               member(query, "field", field, sizeof field)) {
        page = Page::History;
    } else {
        reply = Reply::BadRequest;
    }
    return true;
}

void ValuesEndpoint::answer() {
    out.contentType = ContentType::Json;
    if (page != Page::History) {
        FigureText t;
        if (page == Page::Last) {
            writeLastValuesJson(t);
        } else {
            writeFieldListJson(t);
        }
        t.buf[t.len < FIGURES_BYTES ? t.len : FIGURES_BYTES - 1] = 0;
        out.makeResponse(Reply::Ok, t.buf);
        return;
    }
    HistoryPoint points[VALUES_HISTORY_SECONDS];
    FieldKey key;
    const int n = copyHistory(from, field, points, VALUES_HISTORY_SECONDS, key);
    if (n < 0) {
        out.contentType = ContentType::TextPlain;
        out.makeDefaultResponse(Reply::NotFound);
        return;
    }
    char head[160], unit[2 * FIELD_UNIT_MAX + 4];
    jsonText(key.unit, unit, sizeof unit);
    const int headLen = snprintf(head, sizeof head,
                                 "{\"from\":\"%s\",\"field\":\"%s\",\"unit\":\"%s\",\"points\":[",
                                 key.from, key.name, unit);
    char text[48];
    long long length = headLen + 3;  // and "]}\n"
    for (int i = 0; i < n; ++i) length += pointText(points[i], i == 0, text, sizeof text);
    out.startBody(Reply::Ok, length);
    if (!out.headOnly) {
        out.tcpReply(head);
        for (int i = 0; i < n; ++i) {
            pointText(points[i], i == 0, text, sizeof text);
            out.tcpReply(text);
        }
        out.tcpReply("]}\n");
    }
    out.releaseOutput();
}
