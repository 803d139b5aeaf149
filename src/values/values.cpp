// The values thread: packets copied off the board link's threads into a bounded queue,
// decoded one at a time by the description in use, filed in the store and handed to the
// value sinks. The reader and the writer only copy and wake; a full queue drops the newest
// packet and counts it, so the link never waits for decoding.
#include "values.h"

#include <time.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "immortal.h"
#include "link.h"
#include "notify.h"
#include "sync.h"
#include "threads.h"
#include "valuestore.h"

namespace {
constexpr int VALUE_SINKS_MAX = 4;

struct QueuedPacket {
    u8 from[4], to[4];
    bool toBoard;
    u8 len;
    double t;
    u8 payload[255];
};

struct ValuesState {
    Mutex queueLock;
    CondVar queued;
    QueuedPacket queue[VALUES_QUEUE_PACKETS] GUARDED_BY(queueLock);
    int head GUARDED_BY(queueLock) = 0;
    int count GUARDED_BY(queueLock) = 0;
    // The description in use; the values thread holds it for one packet's decoding, a
    // reload for the swap.
    Mutex descLock;
    BoardDescription desc GUARDED_BY(descLock);
    const char* path = nullptr;  // QUILLGATE_BOARD, set once at start
    // Set at start-up; a sink is in place before the count that shows it grows, so the values
    // thread may already run when the last is added.
    ValueSink* sinks[VALUE_SINKS_MAX] = {};
    std::atomic<int> sinkCount{0};
    std::atomic<bool> on{false};
    Liveness life;
};
ValuesState& st = *new ValuesState;  // never destroyed: the link's threads may publish at exit

double wallSeconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// Copies one packet into the queue, or counts it lost when the queue is full.
void enqueue(const BufHeader* b, bool toBoard) {
    if (!st.on.load() || b->length == 0) return;
    const double t = wallSeconds();
    MutexLock lock(st.queueLock);
    if (st.count == VALUES_QUEUE_PACKETS) {
        ++valueCounts.dropped;
        return;
    }
    QueuedPacket& q = st.queue[(st.head + st.count) % VALUES_QUEUE_PACKETS];
    memcpy(q.from, &b->from, 4);
    memcpy(q.to, &b->to, 4);
    q.toBoard = toBoard;
    q.len = b->length;
    q.t = t;
    memcpy(q.payload, reinterpret_cast<const u8*>(&b->from) + sizeof(Address), b->length);
    ++st.count;
    st.queued.notify_one();
}

class ValuesSink : public PacketSink {
  public:
    void publish(const BufHeader* b) override { enqueue(b, false); }
    void sent(const BufHeader* b) override { enqueue(b, true); }
};
Immortal<ValuesSink> valuesSink;

// Turns the decoded values into the message the sinks get: names and units terminated.
void fillMessage(const QueuedPacket& q, const DecodedPacket& d, const char* fromText,
                 ValuesMessage& m) {
    memcpy(m.from, fromText, ADDRESS_TEXT);
    m.toBoard = q.toBoard;
    m.t = q.t;
    m.count = d.count;
    for (int i = 0; i < d.count; ++i) {
        const DecodedValue& v = d.values[i];
        ValuesMessage::Value& out = m.values[i];
        const size_t n = v.nameLen < FIELD_NAME_MAX ? v.nameLen : FIELD_NAME_MAX;
        memcpy(out.name, v.name, n);
        out.name[n] = 0;
        strncpy(out.unit, v.unit, FIELD_UNIT_MAX);
        out.unit[FIELD_UNIT_MAX] = 0;
        out.isText = v.isText;
        out.number = v.number;
        const size_t tn = v.textLen < FIELD_TEXT_MAX ? v.textLen : FIELD_TEXT_MAX;
        if (v.isText) memcpy(out.text, v.text, tn);
        out.text[v.isText ? tn : 0] = 0;
    }
}

// Decodes one packet; false when no kind of the description matched it.
bool decodeOne(const QueuedPacket& q, ValuesMessage& m) {
    DecodedPacket d;
    MutexLock lock(st.descLock);
    decodePacket(st.desc, q.from, q.to, q.toBoard, q.payload, q.len, d);
    if (d.kind < 0) return false;
    const PacketKind& kind = st.desc.kinds[d.kind];
    char text[ADDRESS_TEXT];
    if (kind.hasFrom) {
        memcpy(text, kind.fromText, ADDRESS_TEXT);
    } else {
        addressText(q.from, text);  // a kind named by `to` files under the packet's source
    }
    fillMessage(q, d, text, m);
    return true;
}

void* valuesThread(void*) {
    watchThisThread(st.life);
    static ValuesMessage m;  // this thread's alone: too large for every stack
    for (;;) {
        QueuedPacket q;
        {
            MutexLock lock(st.queueLock);
            ++st.life.turns;
            st.life.waiting = true;
            while (st.count == 0) st.queued.wait(lock);  // woken by the next packet
            st.life.waiting = false;
            q = st.queue[st.head];
            st.head = (st.head + 1) % VALUES_QUEUE_PACKETS;
            --st.count;
        }
        if (!decodeOne(q, m)) continue;
        ++valueCounts.decoded;
        fileValues(m);
        for (int i = 0; i < st.sinkCount; ++i) st.sinks[i]->publishValues(m);
    }
    return nullptr;
}

// Reads the description into `into`; false with the error line printed as `failed`.
bool readInto(BoardDescription& into, bool atStart) {
    char error[512];
    if (readBoardDescription(st.path, into, error, sizeof error)) return true;
    if (atStart) {
        consoleSettingError("QUILLGATE_BOARD: %s", error);
    } else {
        consoleError("QUILLGATE_BOARD: %s; the description read before stays in use", error);
    }
    return false;
}
}  // namespace

void addValueSink(ValueSink* sink) {
    const int n = st.sinkCount.load();
    for (int i = 0; i < n; ++i) {
        if (st.sinks[i] == sink) return;
    }
    if (n == VALUE_SINKS_MAX) return;
    st.sinks[n] = sink;
    st.sinkCount.store(n + 1);
}

bool valuesOn() { return st.on.load(); }

Start startValues() {
    const char* path = getenv("QUILLGATE_BOARD");
    if (path == nullptr || path[0] == 0) return Start::Ok;
    st.path = path;
    {
        MutexLock lock(st.descLock);
        if (!readInto(st.desc, true)) return Start::BadSetting;
        consoleLine("Board description %s: %d packet kinds, %d fields", path, st.desc.kindCount,
                    st.desc.fieldCount);
    }
    registerValueFigures();
    addPacketSink(valuesSink.get());
    st.on = true;
    return startNeededThread("qg-values", valuesThread, nullptr) ? Start::Ok : Start::Failed;
}

void reloadValues() {
    if (!st.on.load()) return;
    static BoardDescription next;  // the reload thread's alone
    if (!readInto(next, false)) return;
    {
        MutexLock lock(st.descLock);
        st.desc = next;
    }
    clearValues();
    consoleLine("Board description %s read again: %d packet kinds, %d fields", st.path,
                next.kindCount, next.fieldCount);
    for (int i = 0; i < st.sinkCount; ++i) st.sinks[i]->descriptionChanged();
}

int describedFields(FieldKey* out, int room) {
    MutexLock lock(st.descLock);
    int n = 0;
    for (int k = 0; k < st.desc.kindCount; ++k) {
        const PacketKind& kind = st.desc.kinds[k];
        if (!kind.hasFrom || kind.text) continue;  // a text kind's pairs are known once seen
        for (int f = kind.firstField; f < kind.firstField + kind.fieldCount && n < room; ++f) {
            const DescribedField& field = st.desc.fields[f];
            FieldKey& key = out[n++];
            memcpy(key.from, kind.fromText, ADDRESS_TEXT);
            memcpy(key.name, field.name, sizeof key.name);
            memcpy(key.unit, field.unit, sizeof key.unit);
        }
    }
    return n;
}
