// MQTT bridge's tx side: messages on the broker's "tx" topic, each a whole POST "/s" body,
// become records in a queue bounded by link time, and a thread of their own hands them to the
// board link, so the library's network thread never waits for it.
#include <cstring>

#include "console.h"
#include "mqttbridge.h"
#include "pool.h"

#define WAIT_TEXT STRINGIFY(MAX_BUFFER_WAIT)
#define QUEUE_TEXT STRINGIFY(INPUT_QUEUE_LINK_S)

// A message on "tx" is a whole POST "/s" body. Its complete records join the tx queue; this
// thread, which also keeps the connection alive, never waits for the board link.
void onMessage(mosquitto*, void*, const mosquitto_message* m) {
    Bridge& b = *mqttBridge.load();
    if (m->payloadlen <= 0 || strcmp(m->topic, b.tx) != 0) return;
    const u8* in = static_cast<const u8*>(m->payload);
    const size_t n = static_cast<size_t>(m->payloadlen);
    size_t at = 0;
    u32 refused = 0;
    {
        MutexLock lock(b.txMu);
        for (; at < n && in[at] < n - at; at += in[at] + 1u)
            if (refused > 0 || !b.txQueue.put(in + at)) ++refused;
    }
    b.txCv.notify_one();
    if (refused > 0) {
        b.txDropped.fetch_add(refused);
        consoleLine("MQTT tx: %u records dropped, more than " QUEUE_TEXT
                    " s of the board link waits",
                    refused);
    }
    if (at < n) {
        b.txDropped.fetch_add(1);
        consoleLine("MQTT tx: the message ends inside a record, which is dropped");
    }
}

// Hands the tx queue's records to the board link one at a time, waiting for buffers as a
// POST "/s" does. When none comes within MAX_BUFFER_WAIT the link is stuck, and what waits
// behind is dropped rather than sent late.
void* txThread(void*) {
    Bridge& b = *mqttBridge.load();
    u8 record[256];
    for (;;) {
        u32 n;
        {
            MutexLock lock(b.txMu);
            while (b.txQueue.records == 0) b.txCv.wait(lock);
            n = b.txQueue.take(record);
        }
        BufHeader* packet = nullptr;
        u16 missing = 0;
        if (takeRecords(record, n, packet, missing) == n) continue;
        u32 lost;
        {
            MutexLock lock(b.txMu);
            lost = b.txQueue.clear() + 1;
        }
        b.txDropped.fetch_add(lost);
        consoleLine("MQTT tx: no free buffer within " WAIT_TEXT " s, %u records dropped", lost);
    }
}
