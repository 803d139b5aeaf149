// The input-record reader: a POST "/s" body split at arbitrary points gives exactly the
// packets that the records describe, in order, each sealed with a correct CRC. The harness's
// board link is up: while it is down the gateway rightly refuses the body and sends nothing.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "harness.h"
#include "link.h"

namespace {
struct Expected {
    u8 length;
    u8 from[4];
    std::string payload;
};

// Reads the records the way a client means them: only complete records count.
std::vector<Expected> parse(const std::string& body) {
    std::vector<Expected> out;
    for (size_t at = 0; at < body.size();) {
        const u8 L = static_cast<u8>(body[at]);
        if (at + 1 + L > body.size()) break;
        Expected e{};
        const std::string rec = body.substr(at + 1, L);
        if (L >= 4) {
            e.length = static_cast<u8>(L - 4);
            memcpy(e.from, rec.data(), 4);
            e.payload = rec.substr(4);
        } else {
            memcpy(e.from + 4 - L, rec.data(), L);
        }
        out.push_back(e);
        at += 1 + L;
    }
    return out;
}

void check(BufHeader* b, const Expected& e) {
    if (b->length != e.length || memcmp(&b->from, e.from, 4) != 0 ||
        memcmp(&b->to, e.from, 4) != 0 ||
        memcmp(PACKET_START_8(b), e.payload.data(), e.payload.size()) != 0) {
        abort();
    }
    const u8* f = PACKET_FRAME_8(b);
    const u16 n = crcCoveredSize(b->length);
    const u32 crc = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(f), n);
    if (f[0] != 0x55 || f[1] != 0xFF || (f[2] >> 4) != 0 || memcmp(f + n, &crc, 4) != 0) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzInit();
    static FuzzConnection* conn = new FuzzConnection();
    FuzzedDataProvider in(data, size);
    const std::string body = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 2000));
    const std::vector<Expected> want = parse(body);
    if (want.size() > 40) return -1;  // the send queue holds them all while we compare
    pauseBoardAndCountPool();
    const std::string req =
        "POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    size_t at = 0;
    while (at < req.size()) {
        const size_t n = in.ConsumeIntegralInRange<size_t>(1, req.size() - at);
        conn->feed(reinterpret_cast<const u8*>(req.data() + at), n);
        at += n;
    }
    if (pool.toBoardQueue.qty != want.size()) abort();
    for (const Expected& e : want) {
        BufHeader* b = pool.toBoardQueue.getBuf();
        check(b, e);
        pool.freeQueue.putBuf(b);
    }
    conn->reset();
    if (pauseBoardAndCountPool() != BUF_QTY) abort();
    resumeBoard();
    return 0;
}
