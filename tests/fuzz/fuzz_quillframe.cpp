// The board's frame decoder (firmware/quillframe.c) fed an arbitrary stream in arbitrary
// pieces, at arbitrary times and with its settings chosen by the fuzzer, with real frames
// sealed among the noise: every frame it hands over is a run of the stream at the place the
// decoder's held bytes say, after the last one, with the CRC word the gateway's CRC finds;
// under the drop rule every real frame fed whole comes out unless a frame handed over covers
// it; what it holds always fits; and after a stall nothing is held.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillframe.h"
#include "link.h"

namespace {
struct Run {
    qf_decoder d;
    std::string stream;      // every byte fed so far, in order
    uint32_t now = 0;        // the time bytes are fed at
    bool feeding = false;    // the stream's last byte is being fed
    size_t handedEnd = 0;    // where the last frame handed over ends in the stream
    std::vector<size_t> at;  // where each frame handed over begins
};

u32 gatewayCrc(const u8* frame, u16 covered) {
    return crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(frame), covered);
}

// The CRC word at `at`, as it travels: least significant byte first.
u32 wordAt(const u8* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<u32>(at[3]) << 24;
}

u32 hook(const uint32_t* words, uint16_t count) {
    if (reinterpret_cast<uintptr_t>(words) % 4 != 0) abort();
    return gatewayCrc(reinterpret_cast<const u8*>(words), static_cast<u16>(4 * count));
}

void handed(void* ctx, const qf_frame* f) {
    Run& r = *static_cast<Run*>(ctx);
    // The held bytes are the stream's newest ones, the frame at their front; the byte being
    // fed is not among them while the decoder first gives up a stalled frame (a stall
    // means that the newest held byte's stamp is not now).
    const bool fedOne = !r.feeding || r.d.last_ms == r.now;
    const size_t start = r.stream.size() - (fedOne ? 0 : 1) - r.d.held;
    const u16 covered = QF_CRC_COVERED(f->bytes[3]);
    const bool right = gatewayCrc(f->bytes, covered) == wordAt(f->bytes + covered);
    if (f->bytes[0] != QF_SYNC || f->size != QF_FRAME_SIZE(f->bytes[3]) || f->size > r.d.held ||
        start < r.handedEnd || memcmp(r.stream.data() + start, f->bytes, f->size) != 0 ||
        f->crc_ok != static_cast<int>(right) || (!right && r.d.rule == QF_CRC_DROP) ||
        f->packet.length != f->bytes[3] || f->packet.payload != f->bytes + QF_HEADER_BYTES) {
        abort();
    }
    r.handedEnd = start + f->size;
    r.at.push_back(start);
}

// What the decoder holds between calls: a frame's beginning that fits, from a sync byte on.
void checkHeld(const qf_decoder& d) {
    if (d.held >= QF_MAX_FRAME_BYTES) abort();
    if (d.held != 0 && d.buf.bytes[0] != QF_SYNC) abort();
    if (d.held >= 4 && d.held >= QF_FRAME_SIZE(d.buf.bytes[3])) abort();
}

// A real frame of a fuzzed packet, sealed by the library; its CRC word is the gateway's.
std::string sealed(FuzzedDataProvider& in) {
    qf_packet p;
    const std::string addresses = in.ConsumeBytesAsString(8) + std::string(8, '\0');
    memcpy(&p.to, addresses.data(), 4);
    memcpy(&p.from, addresses.data() + 4, 4);
    const std::string payload = in.ConsumeBytesAsString(in.ConsumeIntegral<u8>());
    p.length = static_cast<u8>(payload.size());
    p.payload = reinterpret_cast<const u8*>(payload.data());
    qf_frame_buffer out;
    memset(&out, 0xA5, sizeof out);
    const u16 n = qf_encode(&out, &p, nullptr);
    const u16 covered = QF_CRC_COVERED(p.length);
    if (n != QF_FRAME_SIZE(p.length)) abort();
    if (gatewayCrc(out.bytes, covered) != wordAt(out.bytes + covered)) abort();
    return std::string(reinterpret_cast<const char*>(out.bytes), n);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    crc32_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Run r;
    qf_decoder_init(&r.d, handed, &r);
    r.d.rule = in.ConsumeBool() ? QF_CRC_DROP : QF_CRC_COUNT;
    r.d.stall_ms = in.ConsumeIntegralInRange<uint32_t>(0, 60);
    if (in.ConsumeBool()) r.d.crc = hook;
    uint32_t& now = r.now;
    now = in.ConsumeIntegral<uint32_t>();         // anywhere, across the wrap too
    std::vector<std::pair<size_t, size_t>> real;  // where each real frame lies, and its size
    // A stream of a few frames' worth keeps runs quick: a run of sync bytes costs a CRC each.
    while (in.remaining_bytes() > 0 && r.stream.size() < 4 * QF_MAX_FRAME_BYTES) {
        std::string piece;
        const int kind = in.ConsumeIntegralInRange(0, 3);
        switch (kind) {
            case 0:
                piece = sealed(in);
                break;
            case 1:
                piece = std::string(in.ConsumeIntegralInRange<size_t>(1, 300), '\x55');
                break;
            default:
                piece = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 300));
        }
        if (piece.empty()) continue;
        if (kind == 0) real.push_back({r.stream.size(), piece.size()});
        for (char c : piece) {  // a byte at a time, so that the stream is what was fed
            r.stream += c;
            r.feeding = true;
            qf_decoder_feed(&r.d, reinterpret_cast<const u8*>(&c), 1, now);
            r.feeding = false;
            checkHeld(r.d);
        }
        now += in.ConsumeIntegralInRange<uint32_t>(0, 2 * r.d.stall_ms + 1);
        if (in.ConsumeBool()) qf_decoder_poll(&r.d, now);
        checkHeld(r.d);
    }
    qf_decoder_poll(&r.d, now + r.d.stall_ms + 1);
    if (r.d.held != 0) abort();
    size_t inFrames = 0;
    for (size_t i = 0; i < r.at.size(); ++i) {
        inFrames += QF_FRAME_SIZE(static_cast<u8>(r.stream[r.at[i] + 3]));
    }
    if (r.d.frames != r.at.size() || r.d.skipped + inFrames != r.stream.size()) abort();
    if (r.d.rule != QF_CRC_DROP) return 0;
    // A real frame is found at its place, or lies under a frame handed over (one the noise
    // around it forged, CRC word and all).
    for (const auto& [start, n] : real) {
        bool found = false;
        for (size_t a : r.at) {
            const size_t end = a + QF_FRAME_SIZE(static_cast<u8>(r.stream[a + 3]));
            found = found || a == start || (a < start + n && start < end);
        }
        if (!found) abort();
    }
    return 0;
}
