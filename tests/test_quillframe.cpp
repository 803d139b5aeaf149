// The board's frame library (firmware/quillframe.*): its frames byte for byte against the
// gateway's own sealing, its decoder's rules on the host (splits, stalls, wrong CRC words,
// false sync bytes), then both ways through the real gateway on a pseudo-terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "client.h"
#include "frames.h"
#include "process.h"
#include "quillframe.h"
#include "records.h"
#include "link.h"

namespace {
using Bytes = std::vector<u8>;

// The frames a decoder hands over, in order.
struct Collected {
    std::vector<Bytes> frames;
    std::vector<int> crcOk;
};

void collect(void* ctx, const qf_frame* f) {
    auto* c = static_cast<Collected*>(ctx);
    c->frames.emplace_back(f->bytes, f->bytes + f->size);
    c->crcOk.push_back(f->crc_ok);
    // The parsed view agrees with the bytes.
    EXPECT_EQ(f->packet.length, f->bytes[3]);
    EXPECT_EQ(f->packet.payload, f->bytes + QF_HEADER_BYTES);
    EXPECT_EQ(f->packet.to.protocol, f->bytes[7]);
    EXPECT_EQ(f->packet.from.box, f->bytes[8]);
}

// A decoder with the given stall limit and rule that hands its frames to `into`.
qf_decoder decoder(Collected& into, uint32_t stallMs = QF_STALL_MS_SERIAL,
                   qf_crc_rule rule = QF_CRC_DROP) {
    qf_decoder d;
    qf_decoder_init(&d, collect, &into);
    d.stall_ms = stallMs;
    d.rule = rule;
    return d;
}

qf_address address(u8 box, u8 module, u8 command, u8 protocol) {
    qf_address a = {box, module, command, protocol};
    return a;
}

// The library's frame for a packet.
Bytes encode(const qf_address& to, const qf_address& from, const Bytes& payload,
             qf_crc_fn crc = nullptr) {
    qf_packet p = {to, from, static_cast<u8>(payload.size()), payload.data()};
    qf_frame_buffer out;
    memset(&out, 0xA5, sizeof out);  // stale bytes where the fill goes must not count
    const uint16_t n = qf_encode(&out, &p, crc);
    return Bytes(out.bytes, out.bytes + n);
}

// The gateway's (the board simulator's) frame for the same packet.
Bytes sealed(const qf_address& to, const qf_address& from, const Bytes& payload) {
    Address t, f;
    memcpy(&t, &to, 4);
    memcpy(&f, &from, 4);
    crc32_init();
    return sealedFrame(t, f, payload.data(), static_cast<u8>(payload.size()));
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes textBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string asString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A frame of `length` payload bytes counting up from `first`, between two fixed addresses.
Bytes realFrame(u8 length, u8 first) {
    Bytes payload;
    for (int i = 0; i < length; ++i) payload.push_back(static_cast<u8>(first + i));
    return encode(address(0xFF, 0xFF, 0x74, 0x01), address(0x01, 0x01, 0x74, 0x01), payload);
}
}  // namespace

// The worked example of doc/protocol.md: a board packet of five bytes, its fill, its CRC word
// and the CRC after each word; the gateway seals the same bytes.
TEST(QuillFrame, WorkedExampleBytes) {
    const Bytes frame = encode(address(0xFF, 0xFF, 0x74, 0x01), address(0x01, 0x01, 0x74, 0x01),
                               textBytes("hello"));
    const Bytes want = {0x55, 0xFF, 0x00, 0x05, 0xFF, 0xFF, 0x74, 0x01, 0x01, 0x01, 0x74, 0x01,
                        0x68, 0x65, 0x6C, 0x6C, 0x6F, 0x00, 0x00, 0x00, 0xA2, 0x44, 0x27, 0x42};
    EXPECT_EQ(hex(asString(frame)), hex(asString(want)));
    EXPECT_EQ(frame, sealed(address(0xFF, 0xFF, 0x74, 0x01), address(0x01, 0x01, 0x74, 0x01),
                            textBytes("hello")));
    const u32 running[] = {0x4671EF6Cu, 0xF324F6F1u, 0xF0FC9DE1u, 0x17840513u, 0x422744A2u};
    for (int w = 0; w < 5; ++w) {
        EXPECT_EQ(qf_crc32(want.data(), static_cast<uint16_t>(4 * (w + 1))), running[w]) << w;
    }
    EXPECT_EQ(qf_crc32(want.data(), 3), QF_CRC_INIT) << "a partial word is not read";
    EXPECT_EQ(QF_FRAME_SIZE(5), 24u);
    EXPECT_EQ(QF_CRC_COVERED(5), 20u);
    EXPECT_EQ(QF_FRAME_SIZE(0), 16u);
    EXPECT_EQ(QF_FRAME_SIZE(255), QF_MAX_FRAME_BYTES);

    // The heartbeat, and the README's input record example as the gateway sends it.
    qf_packet hb;
    qf_heartbeat(&hb);
    EXPECT_TRUE(qf_is_heartbeat(&hb));
    EXPECT_EQ(encode(hb.to, hb.from, {}), heartBeatBytes());
    const qf_address a = address(1, 2, 3, 4);
    const Bytes readme = {0x55, 0xFF, 0x00, 0x02, 1, 2, 3, 4, 1, 2, 3, 4,
                         0xAA, 0xBB, 0x00, 0x00, 0x73, 0x33, 0xD0, 0x15};
    EXPECT_EQ(encode(a, a, {0xAA, 0xBB}), readme);
    EXPECT_EQ(asString(readme), boardFrame("\x01\x02\x03\x04", "\xAA\xBB"));
}

namespace {
// A CRC hook as a CRC unit would be: whole words from aligned memory, counted.
int hookCalls = 0;
u32 hookWords(const uint32_t* words, uint16_t count) {
    ++hookCalls;
    crc32_init();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(words) % 4, 0u);
    return crc32_stm32(0xFFFFFFFFu, words, 4 * count);
}
u32 brokenHook(const uint32_t*, uint16_t) { return 0; }
}  // namespace

// Every payload length, seeded payloads and addresses: the library's frame is the gateway's,
// with the software CRC and through a hook.
TEST(QuillFrame, EveryLengthSealsAsTheGatewayDoes) {
    std::mt19937 rng(20261216);
    crc32_init();
    for (int length = 0; length <= 255; ++length) {
        Bytes payload(length);
        for (u8& b : payload) b = static_cast<u8>(rng());
        const qf_address to = address(rng(), rng(), rng(), rng());
        const qf_address from = address(rng(), rng(), rng(), rng());
        const Bytes want = sealed(to, from, payload);
        ASSERT_EQ(encode(to, from, payload), want) << length;
        hookCalls = 0;
        ASSERT_EQ(encode(to, from, payload, hookWords), want) << length;
        EXPECT_EQ(hookCalls, 1);
    }
    // A payload built in place behind the header is taken as it lies.
    qf_frame_buffer out;
    memset(&out, 0, sizeof out);
    memcpy(out.bytes + QF_HEADER_BYTES, "abc", 3);
    qf_packet p = {address(1, 2, 3, 4), address(1, 2, 3, 4), 3, out.bytes + QF_HEADER_BYTES};
    const uint16_t n = qf_encode(&out, &p, nullptr);
    EXPECT_EQ(asString(Bytes(out.bytes, out.bytes + n)), boardFrame("\x01\x02\x03\x04", "abc"));
}

namespace {
// A stream and the frames a decoder must hand over from it, in order, under QF_CRC_DROP.
struct StreamCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> frames;
    u32 crcWrong;
};

std::vector<StreamCase> streamCases() {
    const Bytes a = realFrame(5, 1), b = realFrame(0, 0), c = realFrame(255, 0x40);
    const Bytes syncInside = realFrame(9, 0x50);  // payload 50 51 52 53 54 55 56 57 58
    Bytes wrong = realFrame(3, 7);
    wrong.back() ^= 0x01;
    // Enough real frames behind a false header to complete the 272 bytes it claims.
    std::vector<Bytes> many;
    Bytes manyBytes;
    for (int i = 0; i < 12; ++i) {
        many.push_back(realFrame(static_cast<u8>(4 + i), static_cast<u8>(i)));
        manyBytes = cat({manyBytes, many.back()});
    }
    return {
        {"one frame", a, {a}, 0},
        {"noise then two frames", cat({{0x00, 0xFF, 0x12, 0xAA}, a, b}), {a, b}, 0},
        {"a sync byte inside a payload", cat({syncInside, a}), {syncInside, a}, 0},
        {"the largest frame", cat({c, b}), {c, b}, 0},
        {"a wrong CRC word between good frames", cat({a, wrong, b}), {a, b}, 1},
        {"a false sync byte right before a frame", cat({{0x55}, a, b}), {a, b}, 1},
        {"a false header claiming 272 bytes", cat({{0x55, 0xFF, 0x00, 0xFF}, manyBytes}), many, 1},
    };
}

// Feeds `s` in the pieces that `cuts` (ascending offsets) make, each piece `gapMs` after the
// last, polling between them; returns what came out.
Collected feedPieces(const Bytes& s, const std::vector<size_t>& cuts, uint32_t gapMs,
                     qf_decoder* out = nullptr) {
    Collected got;
    qf_decoder d = decoder(got);
    size_t from = 0;
    uint32_t now = 1000;
    for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t to = i < cuts.size() ? cuts[i] : s.size();
        qf_decoder_feed(&d, s.data() + from, to - from, now);
        from = to;
        now += gapMs;
        qf_decoder_poll(&d, now);
    }
    if (out) *out = d;
    return got;
}
}  // namespace

// Every case fed whole, byte by byte and split in two at every point, with pauses up to the
// stall limit between pieces: the same frames, and every byte either in a frame or skipped.
TEST(QuillFrame, DecoderAcrossEverySplit) {
    for (const StreamCase& k : streamCases()) {
        qf_decoder d;
        const Collected whole = feedPieces(k.stream, {}, 0, &d);
        EXPECT_EQ(whole.frames, k.frames) << k.name;
        EXPECT_EQ(d.crc_wrong, k.crcWrong) << k.name;
        EXPECT_EQ(d.stalled, 0u) << k.name;
        size_t inFrames = 0;
        for (const Bytes& f : k.frames) inFrames += f.size();
        EXPECT_EQ(d.skipped + inFrames + d.held, k.stream.size()) << k.name;

        std::vector<size_t> everyByte;
        for (size_t i = 1; i < k.stream.size(); ++i) everyByte.push_back(i);
        EXPECT_EQ(feedPieces(k.stream, everyByte, 1).frames, k.frames) << k.name;
        for (size_t cut = 1; cut < k.stream.size(); ++cut) {
            ASSERT_EQ(feedPieces(k.stream, {cut}, QF_STALL_MS_SERIAL).frames, k.frames)
                << k.name << ", split at " << cut;
        }
    }
}

namespace {
// A timed piece of a stream: `bytes` fed at `atMs`, then a poll at `pollMs` (0: none).
struct Timed {
    Bytes bytes;
    uint32_t atMs;
    uint32_t pollMs;
};

struct StallCase {
    const char* name;
    uint32_t stallMs;
    std::vector<Timed> pieces;
    std::vector<Bytes> frames;
    u32 stalled;
};

std::vector<StallCase> stallCases() {
    const Bytes a = realFrame(5, 1), b = realFrame(20, 9);
    const Bytes aHead(a.begin(), a.begin() + 10), aTail(a.begin() + 10, a.end());
    const Bytes falseHeader = {0x55, 0x00, 0x00, 0xFF};
    const uint32_t wrap = 0xFFFFFFFEu;
    return {
        {"a frame cut short, then a whole one", 3, {{aHead, 10, 14}, {b, 20, 0}}, {b}, 1},
        {"a pause of exactly the limit inside a frame", 3, {{aHead, 10, 13}, {aTail, 13, 0}},
         {a}, 0},
        {"a pause past the limit, seen by the next byte", 3, {{aHead, 10, 0}, {aTail, 14, 0}},
         {}, 1},
        {"through a board server, 49 ms is no stall", 50, {{aHead, 10, 59}, {aTail, 59, 0}},
         {a}, 0},
        {"through a board server, 51 ms is", 50, {{aHead, 10, 61}, {a, 61, 0}}, {a}, 1},
        {"whole frames behind a false header that stalls", 3,
         {{cat({falseHeader, a, b}), 10, 14}},
         {a, b}, 1},
        {"the clock wraps inside a frame", 3, {{aHead, wrap, 0}, {aTail, 1, 0}}, {a}, 0},
        {"the clock wraps across a stall", 3, {{aHead, wrap, 0}, {a, 2, 0}}, {a}, 1},
        // A main loop that reads the clock, then drains bytes stamped by a fresher reading.
        {"a poll with a clock read before the last byte", 3, {{aHead, 10, 9}, {aTail, 10, 0}},
         {a}, 0},
        {"a byte stamped before the last one", 3, {{aHead, 10, 0}, {aTail, 9, 0}}, {a}, 0},
    };
}
}  // namespace

// An unfinished frame whose bytes stop for more than the limit is given up; the bytes behind
// its sync byte are searched again, so whole frames held behind a false header come out.
TEST(QuillFrame, StalledFrames) {
    for (const StallCase& k : stallCases()) {
        Collected got;
        qf_decoder d = decoder(got, k.stallMs);
        for (const Timed& t : k.pieces) {
            qf_decoder_feed(&d, t.bytes.data(), t.bytes.size(), t.atMs);
            if (t.pollMs != 0) qf_decoder_poll(&d, t.pollMs);
        }
        EXPECT_EQ(got.frames, k.frames) << k.name;
        EXPECT_EQ(d.stalled, k.stalled) << k.name;
        EXPECT_EQ(d.crc_wrong, 0u) << k.name;
    }
}

// A wrong CRC word: dropped and counted by default, the search going on behind its sync byte;
// under QF_CRC_COUNT handed over marked, as the gateway's `count` rule delivers it. A CRC
// hook decides for the decoder too.
TEST(QuillFrame, WrongCrcWords) {
    const Bytes a = realFrame(5, 1), b = realFrame(0, 0);
    Bytes wrong = realFrame(6, 3);
    wrong[14] ^= 0x80;  // a payload bit
    const Bytes stream = cat({a, wrong, b});

    Collected dropped;
    qf_decoder d = decoder(dropped);
    qf_decoder_feed(&d, stream.data(), stream.size(), 5);
    EXPECT_EQ(dropped.frames, (std::vector<Bytes>{a, b}));
    EXPECT_EQ(d.crc_wrong, 1u);
    EXPECT_EQ(d.frames, 2u);

    Collected counted;
    d = decoder(counted, QF_STALL_MS_SERIAL, QF_CRC_COUNT);
    qf_decoder_feed(&d, stream.data(), stream.size(), 5);
    EXPECT_EQ(counted.frames, (std::vector<Bytes>{a, wrong, b}));
    EXPECT_EQ(counted.crcOk, (std::vector<int>{1, 0, 1}));
    EXPECT_EQ(d.crc_wrong, 1u);

    // Under QF_CRC_COUNT a false header swallows the frames its length covers, as it does in
    // the gateway: only the drop rule finds them.
    const Bytes falseHeader = cat({{0x55, 0xFF, 0x00, 0x01}, a, b});
    Collected swallowed;
    d = decoder(swallowed, QF_STALL_MS_SERIAL, QF_CRC_COUNT);
    qf_decoder_feed(&d, falseHeader.data(), falseHeader.size(), 5);
    EXPECT_EQ(swallowed.crcOk.front(), 0);
    EXPECT_EQ(swallowed.frames.size(), 2u) << "the false frame, then b; a is inside the first";

    Collected viaHook, none;
    d = decoder(viaHook);
    d.crc = hookWords;
    hookCalls = 0;
    qf_decoder_feed(&d, stream.data(), stream.size(), 5);
    EXPECT_EQ(viaHook.frames, (std::vector<Bytes>{a, b}));
    EXPECT_GE(hookCalls, 3);
    d = decoder(none);
    d.crc = brokenHook;
    qf_decoder_feed(&d, a.data(), a.size(), 5);
    EXPECT_TRUE(none.frames.empty());
    EXPECT_EQ(d.crc_wrong, 1u);
}

namespace {
// Noise for a stream: plenty of sync bytes and false headers of any claimed length.
Bytes noise(std::mt19937& rng, size_t maxBytes) {
    Bytes out;
    const size_t n = rng() % (maxBytes + 1);
    while (out.size() < n) {
        switch (rng() % 6) {
            case 0: out.push_back(0x55); break;
            case 1: out = cat({out, {0x55, 0xFF, 0x00, static_cast<u8>(rng())}}); break;
            default: out.push_back(static_cast<u8>(rng())); break;
        }
    }
    return out;
}

// The frames of `frames` with seeded noise between them, fed in seeded pieces with pauses
// between stream elements of up to twice the stall limit (never inside a real frame), and
// polls at seeded moments: every real frame must come out, in order, and nothing else.
void decodesAmidNoise(const std::vector<Bytes>& frames, unsigned seed) {
    std::mt19937 rng(seed);
    Collected got;
    qf_decoder d = decoder(got);
    uint32_t now = 0xFFFFF000u;  // across the clock's wrap too
    auto feed = [&](const Bytes& part) {
        for (size_t at = 0; at < part.size();) {
            const size_t n = std::min<size_t>(1 + rng() % 40, part.size() - at);
            qf_decoder_feed(&d, part.data() + at, n, now);
            at += n;
            now += rng() % 2;  // within a frame, at most a millisecond between pieces
        }
        now += rng() % (2 * QF_STALL_MS_SERIAL + 1);
        if (rng() % 3 == 0) qf_decoder_poll(&d, now);
    };
    for (const Bytes& f : frames) {
        feed(noise(rng, 48));
        feed(f);
    }
    feed(noise(rng, 48));
    qf_decoder_poll(&d, now + QF_STALL_MS_SERIAL + 1);
    ASSERT_EQ(got.frames.size(), frames.size()) << "seed " << seed;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(hex(asString(got.frames[i])), hex(asString(frames[i]))) << "frame " << i;
    }
    EXPECT_EQ(d.held, 0u);
}

// Polls the gateway's long poll until `bytes` response bytes came in all (at most `seconds`);
// returns them.
std::string pollRecords(unsigned short port, size_t bytes, double seconds) {
    std::string got;
    for (const double end = nowSeconds() + seconds; got.size() < bytes && nowSeconds() < end;) {
        Client c(port);
        c.send("GET /s HTTP/1.1\r\n\r\n");
        const std::string r = c.readResponse(10);
        if (statusOf(r) == "HTTP/1.1 200 OK") got += bodyOf(r);
    }
    return got;
}

// The gateway on a fresh pseudo-terminal board, dropping frames with a wrong CRC word.
struct GatewayOnPty {
    GatewayOnPty()
        : port(freeLoopbackPort()),
          gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/nonexistent-root"}, "",
             {"QUILLGATE_CRC=drop", "QUILLGATE_TRACE=off"}) {}
    bool ready() { return gw.waitFor("Connected", 10) && loopbackListening(port, 10); }
    PtyBoard board;
    unsigned short port;
    Process gw;
};

}  // namespace

// Seeded streams of noise and the frames the gateway's code seals, every length: the decoder
// finds each real frame in order.
TEST(QuillFrame, FramesAmidNoise) {
    std::vector<Bytes> frames;
    std::mt19937 rng(3);
    for (int length = 0; length <= 255; ++length) {
        Bytes payload(length);
        for (u8& b : payload) b = static_cast<u8>(rng());
        frames.push_back(sealed(address(rng(), rng(), rng(), rng()),
                                address(rng(), rng(), rng(), rng()), payload));
    }
    for (unsigned seed = 1; seed <= 8; ++seed) decodesAmidNoise(frames, seed);
}

// The library's frames reach the gateway's web side as their records byte for byte, and its
// heartbeat is taken as one: seeded noise and frames of every length on the pseudo-terminal,
// in pieces that each hold every frame a false header there could claim, so that nothing is
// held when a piece ends.
TEST(QuillFrameLink, BoardFramesReachTheWebInOrder) {
    GatewayOnPty g;
    ASSERT_TRUE(g.ready()) << g.gw.out();
    std::mt19937 rng(7);
    std::string want, got;
    int length = 1;
    for (int pieces = 0; length <= 255; ++pieces) {
        Bytes piece;
        size_t sinceNoise = 0;
        auto frame = [&](int n) {
            Bytes payload(n);
            for (u8& b : payload) b = static_cast<u8>(rng());
            const qf_address to = address(rng(), rng(), rng(), rng());
            const qf_address from = address(rng(), rng(), rng(), rng());
            const Bytes f = encode(to, from, payload);
            piece = cat({piece, f});
            sinceNoise += f.size();
            want += asString(Bytes(f.begin() + 3, f.begin() + QF_HEADER_BYTES + n));
        };
        for (int k = 0; k < 3 && length <= 255; ++k, ++length) {
            piece = cat({piece, noise(rng, 40)});
            sinceNoise = 0;
            frame(length);
        }
        while (sinceNoise < QF_MAX_FRAME_BYTES) frame(1 + static_cast<int>(rng() % 8));
        if (pieces == 20) piece = cat({piece, heartBeatBytes()});
        g.board.send(piece);
        got += pollRecords(g.port, want.size() - got.size(), 10);
        ASSERT_EQ(got.size(), want.size()) << "after length " << length;
    }
    EXPECT_EQ(hex(got), hex(want));
    Client c(g.port);
    c.send("GET /status HTTP/1.1\r\n\r\n");
    const std::string status = bodyOf(c.readResponse(10));
    EXPECT_EQ(status.find("\"crc_wrong\":0,"), std::string::npos) << "noise makes wrong words";
    EXPECT_NE(status.find("\"heartbeats\":{\"sent\":"), std::string::npos) << status;
    EXPECT_NE(status.find(",\"received\":1},"), std::string::npos) << status;
}

// Every frame the gateway writes, for records of every payload length and its heartbeat, is
// decoded as exactly those bytes; the same frames amid seeded noise come out in order too.
TEST(QuillFrameLink, GatewayFramesAreDecoded) {
    GatewayOnPty g;
    ASSERT_TRUE(g.ready()) << g.gw.out();
    const std::string to = "\x01\x02\x10\x05";
    std::string records;
    std::vector<Bytes> want;
    for (int n = 0; n <= 251; ++n) {
        std::string payload;
        for (int i = 0; i < n; ++i) payload += static_cast<char>(n + i);
        records += inputRecord(to, payload);
        want.push_back(textBytes(boardFrame(to, payload)));
    }
    std::string posted;
    std::thread poster([&] { posted = statusOf(postRecords(g.port, records, 60)); });

    // The test's own reads may lag behind the line: a generous limit, so that no frame is
    // cut by this process's scheduling.
    Collected got;
    qf_decoder d = decoder(got, 1000);
    const double start = nowSeconds();
    auto ms = [&] { return static_cast<uint32_t>((nowSeconds() - start) * 1000); };
    auto lastIsHeartbeat = [&] { return !got.frames.empty() && got.frames.back() == heartBeatBytes(); };
    auto dataFrames = [&] {
        size_t n = 0;
        for (const Bytes& f : got.frames) n += f != heartBeatBytes();
        return n;
    };
    while ((dataFrames() < want.size() || !lastIsHeartbeat()) &&
           nowSeconds() - start < 60) {
        Bytes in;
        g.board.receive(in, 1, 0.2);
        qf_decoder_feed(&d, in.data(), in.size(), ms());
        qf_decoder_poll(&d, ms());
    }
    poster.join();
    EXPECT_EQ(posted, "HTTP/1.1 200 OK");
    std::vector<Bytes> data;
    for (const Bytes& f : got.frames) {
        if (f != heartBeatBytes()) data.push_back(f);
    }
    ASSERT_EQ(data.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_EQ(hex(asString(data[i])), hex(asString(want[i]))) << "payload length " << i;
    }
    ASSERT_FALSE(got.frames.empty());
    EXPECT_EQ(got.frames.back(), heartBeatBytes()) << "after a second without traffic";
    EXPECT_EQ(d.crc_wrong, 0u);
    EXPECT_EQ(d.skipped, 0u);
    for (unsigned seed = 100; seed < 104; ++seed) decodesAmidNoise(got.frames, seed);
}
