// The store: each field's last value and a ring of its last hour at one point a second, in
// fixed memory (VALUES_FIELDS_MAX fields). The values thread files; pages copy out under the
// lock and write after giving it back, so a slow client never holds up the values thread.
#include <cstring>

#include "sync.h"
#include "valuestore.h"

ValueCounts valueCounts;

namespace {
struct StoredField {
    LastValue last;
    HistoryPoint history[VALUES_HISTORY_SECONDS];
    int oldest;  // index of the oldest point in history
    int points;
};

struct Store {
    Mutex lock;
    StoredField fields[VALUES_FIELDS_MAX] GUARDED_BY(lock);
    int count GUARDED_BY(lock) = 0;
};
Store& store = *new Store;  // about 1.9 MB, never destroyed: pages may read it at exit

// The field `name` of source `from`, made when new; null when the store is full.
StoredField* fieldFor(const char* from, const char* name) REQUIRES(store.lock) {
    for (int i = 0; i < store.count; ++i) {
        StoredField& f = store.fields[i];
        if (strcmp(f.last.key.name, name) == 0 && strcmp(f.last.key.from, from) == 0) return &f;
    }
    if (store.count == VALUES_FIELDS_MAX) return nullptr;
    StoredField& f = store.fields[store.count++];
    memset(&f.last, 0, sizeof f.last);
    memcpy(f.last.key.from, from, ADDRESS_TEXT);
    memcpy(f.last.key.name, name, sizeof f.last.key.name);
    f.oldest = 0;
    f.points = 0;
    return &f;
}

// One point a second: a second value in the same second replaces the first.
void addPoint(StoredField& f, double t, double value) {
    const u32 second = static_cast<u32>(t);
    if (f.points > 0) {
        HistoryPoint& newest = f.history[(f.oldest + f.points - 1) % VALUES_HISTORY_SECONDS];
        if (newest.second == second) {
            newest.value = static_cast<float>(value);
            return;
        }
    }
    if (f.points == VALUES_HISTORY_SECONDS) {
        f.oldest = (f.oldest + 1) % VALUES_HISTORY_SECONDS;
        --f.points;
    }
    f.history[(f.oldest + f.points) % VALUES_HISTORY_SECONDS] = {second, static_cast<float>(value)};
    ++f.points;
}
}  // namespace

void fileValues(const ValuesMessage& m) {
    MutexLock lock(store.lock);
    for (int i = 0; i < m.count; ++i) {
        const ValuesMessage::Value& v = m.values[i];
        StoredField* f = fieldFor(m.from, v.name);
        if (f == nullptr) {
            ++valueCounts.unfiled;
            continue;
        }
        memcpy(f->last.key.unit, v.unit, sizeof f->last.key.unit);
        f->last.t = m.t;
        f->last.isText = v.isText;
        f->last.number = v.number;
        memcpy(f->last.text, v.text, sizeof f->last.text);
        if (!v.isText) addPoint(*f, m.t, v.number);
    }
}

void clearValues() {
    MutexLock lock(store.lock);
    store.count = 0;
}

int copyLastValues(LastValue* out, int room) {
    MutexLock lock(store.lock);
    // Grouped by source, each source where its first field was first seen.
    int n = 0;
    for (int i = 0; i < store.count && n < room; ++i) {
        const char* from = store.fields[i].last.key.from;
        bool done = false;
        for (int j = 0; j < i && !done; ++j) done = strcmp(store.fields[j].last.key.from, from) == 0;
        if (done) continue;
        for (int j = i; j < store.count && n < room; ++j) {
            if (strcmp(store.fields[j].last.key.from, from) == 0) out[n++] = store.fields[j].last;
        }
    }
    return n;
}

int copyHistory(const char* from, const char* name, HistoryPoint* out, int room, FieldKey& key) {
    MutexLock lock(store.lock);
    for (int i = 0; i < store.count; ++i) {
        const StoredField& f = store.fields[i];
        if (strcmp(f.last.key.name, name) != 0 || strcmp(f.last.key.from, from) != 0) continue;
        key = f.last.key;
        // Only the last hour before the newest point: a board silent for a while keeps its
        // older points, but a chart of the last hour has no use for them.
        const u32 newest =
            f.points > 0 ? f.history[(f.oldest + f.points - 1) % VALUES_HISTORY_SECONDS].second : 0;
        int n = 0;
        for (int p = 0; p < f.points && n < room; ++p) {
            const HistoryPoint& h = f.history[(f.oldest + p) % VALUES_HISTORY_SECONDS];
            if (newest - h.second < static_cast<u32>(VALUES_HISTORY_SECONDS)) out[n++] = h;
        }
        return n;
    }
    return -1;
}
