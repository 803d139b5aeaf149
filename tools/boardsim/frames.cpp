/*
 * Turns a raw byte stream, trace logs and replay files into board frames, builds such frames, and
 * makes up demo sensor readings. Live bytes go through feed, which buffers them and hands each
 * complete frame to the sink; poll must also be called over time, since only it gives up on a
 * frame whose tail never arrives. Both file readers yield lists of LoggedFrame: the trace reader
 * takes logged bytes as they stand, while the replay reader builds each frame, CRC included,
 * through sealedFrame.
 */
#include "frames.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "link.h"

// An empty read returns before last_ is touched, so it does not put off the stall that poll
// measures.
void FrameScanner::feed(const u8* p, size_t n, double now, const Sink& sink) {
    if (n == 0) return;
    bytes += n;
    last_ = now;
    pending_.insert(pending_.end(), p, p + n);
    scan(sink);
}

// Stops when the held bytes cannot settle the next step, so what stays in pending_ is empty or
// begins with 0x55. Two bytes are needed to confirm a start, and four to reach the length byte
// that gives the frame size.
void FrameScanner::scan(const Sink& sink) {
    size_t at = 0;
    for (;;) {
        while (at < pending_.size() && pending_[at] != 0x55) ++at, ++skipped;
        const size_t held = pending_.size() - at;
        if (held < 2) break;
        // Only one byte is dropped, because the next may be the real start: in 55 55 FF the frame
        // begins at the second 55.
        if (pending_[at + 1] != 0xFF) {  // a 0x55 inside other bytes, not a frame start
            ++at, ++skipped;
            continue;
        }
        if (held < 4) break;
        const u16 size = frameSize(pending_[at + 3]);
        if (held < size) break;

        ScannedFrame f;
        memset(&f.buf, 0, sizeof f.buf);
        memcpy(PACKET_FRAME_8(&f.buf.header), &pending_[at], size);
        f.size = size;
        const u8* frame = PACKET_FRAME_8(&f.buf.header);
        const u16 covered = crcCoveredSize(f.buf.header.length);
        f.crcWant = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(frame), covered);
        f.crcGot = 0;
        // The CRC word is sent low byte first: 78 56 34 12 reads as 0x12345678.
        for (int k = 0; k < 4; ++k) f.crcGot |= u32(frame[covered + k]) << (8 * k);
        // A frame with a wrong CRC word is still skipped whole: its length byte is the best
        // guess of where the next frame starts.
        f.verdict = f.crcGot == f.crcWant ? ScannedFrame::Good : ScannedFrame::BadCrc;
        ++(f.verdict == ScannedFrame::Good ? good : bad);
        // The sink must not feed this same scanner: frames already delivered stay at the front of
        // pending_ until the erase after the loop, and would be scanned again.
        at += size;
        sink(f);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(at));
}

// `now` must come from the same clock as the times given to feed. Without this timeout, the start
// of a later frame would be taken as the missing tail of a cut one.
void FrameScanner::poll(double now, const Sink& sink) {
    if (pending_.empty() || now - last_ <= stall_) return;
    if (pending_[0] == 0x55) {
        ScannedFrame f;
        memset(&f.buf, 0, sizeof f.buf);
        f.size = static_cast<u16>(std::min<size_t>(pending_.size(), MAX_FRAME_BYTES));
        memcpy(PACKET_FRAME_8(&f.buf.header), pending_.data(), f.size);
        f.verdict = ScannedFrame::Cut;
        f.crcGot = f.crcWant = 0;
        ++bad;
        sink(f);
    } else {
        skipped += pending_.size();
    }
    pending_.clear();
}

namespace {
bool digit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "mm:ss.hh R " at `i`, behind the start of the line or a count group's space.
bool stampAt(const std::string& s, size_t i) {
    // The length check comes first, so the fixed offsets below stay inside the string.
    if (i + 11 > s.size() || (i > 0 && s[i - 1] != ' ')) return false;
    return digit(s[i]) && digit(s[i + 1]) && s[i + 2] == ':' && digit(s[i + 3]) &&
           digit(s[i + 4]) && s[i + 5] == '.' && digit(s[i + 6]) && digit(s[i + 7]) &&
           s[i + 8] == ' ' && s[i + 9] == 'R' && s[i + 10] == ' ';
}

int twoDigits(const std::string& s, size_t i) { return (s[i] - '0') * 10 + (s[i + 1] - '0'); }
}  // namespace

// Takes the first stamp on each line and ignores any later one; lines with no stamp, or with no
// bytes behind it, are left out.
std::vector<LoggedFrame> readTraceLog(std::istream& in) {
    std::vector<LoggedFrame> out;
    std::string s;
    for (int line = 1; std::getline(in, s); ++line) {
        if (!s.empty() && s.back() == '\r') s.pop_back();
        for (size_t i = 0; i + 11 <= s.size(); ++i) {
            if (!stampAt(s, i)) continue;
            // The time is in seconds: "01:02.50" gives 1 * 60 + 2 + 0.50 = 62.5.
            LoggedFrame f{
                line,
                twoDigits(s, i) * 60.0 + twoDigits(s, i + 3) + twoDigits(s, i + 6) / 100.0,
                {},
                false};
            size_t p = i + 11;
            // Each byte is two spaces and two hex digits, so the single space before "short" ends
            // the run. p never passes the end of s, which the compare below needs in order not to
            // throw.
            while (p + 4 <= s.size() && s[p] == ' ' && s[p + 1] == ' ' && hexValue(s[p + 2]) >= 0 &&
                   hexValue(s[p + 3]) >= 0) {
                f.bytes.push_back(static_cast<u8>(hexValue(s[p + 2]) * 16 + hexValue(s[p + 3])));
                p += 4;
            }
            f.cut = s.compare(p, 6, " short") == 0;
            if (!f.bytes.empty()) out.push_back(std::move(f));
            break;
        }
    }
    return out;
}

// Stamps carry no hour, so a smaller second stamp means the hour has turned: 3599.5 to 0.25 gives
// 0.75. Whole hours within a gap are lost.
double stampGap(double from, double to) { return to >= from ? to - from : to + 3600.0 - from; }

std::vector<u8> sealedFrame(const Address& to, const Address& from, const u8* payload, u8 length) {
    PacketBuffer b;
    // Zeroing fixes the value of any padding after the payload, so equal input gives equal bytes
    // and an equal CRC.
    memset(&b, 0, sizeof b);
    BufHeader* h = &b.header;
    h->reserved1 = 0x55;
    h->reserved2 = 0xFF;
    h->content = BOOT_CONTENT_FREE;  // as the board's own packets go out
    h->length = length;
    h->to = to;
    h->from = from;
    if (length != 0) memcpy(PACKET_START_8(h), payload, length);  // no payload may be null
    const u8* frame = PACKET_FRAME_8(h);
    const u16 covered = crcCoveredSize(length);
    const u32 crc = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(frame), covered);
    std::vector<u8> out(frame, frame + covered);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<u8>(crc >> (8 * k)));
    return out;
}

const char* const kReplayMagic = "# quillgate replay 1";

bool isReplayFile(std::istream& in) {
    const std::string magic = kReplayMagic;
    std::string head(magic.size(), '\0');
    const auto at = in.tellg();
    in.read(&head[0], static_cast<std::streamsize>(head.size()));
    // The magic must fill its line, so a first line ending in "replay 10" is refused.
    const bool yes = in.gcount() == static_cast<std::streamsize>(head.size()) && head == magic &&
                     (in.peek() == '\n' || in.peek() == '\r' || in.peek() == EOF);
    // A short read sets failbit, and seekg would then do nothing; clearing first lets the caller
    // read from the old position. The stream must be seekable.
    in.clear();
    in.seekg(at);
    return yes;
}

// Stops at the first bad line with its number in `error`; frames read before it stay in `out`.
bool readReplayFile(std::istream& in, std::vector<LoggedFrame>& out, std::string& error) {
    std::string s;
    double last = 0;
    for (int line = 1; std::getline(in, s); ++line) {
        if (!s.empty() && s.back() == '\r') s.pop_back();
        auto fail = [&](const std::string& why) {
            error = "line " + std::to_string(line) + ": " + why;
            return false;
        };
        if (line == 1) {
            if (s != kReplayMagic) return fail(std::string("not \"") + kReplayMagic + "\"");
            continue;
        }
        const size_t first = s.find_first_not_of(" \t");
        if (first == std::string::npos || s[first] == '#') continue;
        const char* p = s.c_str() + first;
        char* end;
        const double ms = strtod(p, &end);
        // Written as !(ms >= 0) so that a NaN, which strtod accepts, is refused too; the upper
        // bound catches infinity.
        if (end == p || (*end != ' ' && *end != '\t') || !(ms >= 0) || ms > 1e12) {
            return fail("a time in milliseconds, then the record in hex, expected");
        }
        if (ms < last) return fail("the time goes backwards");
        last = ms;
        std::vector<u8> rec;
        // Holds the first digit of a byte until its second comes, or -1 between bytes. Blanks may
        // fall anywhere, even inside a pair.
        int high = -1;
        for (const char* q = end; *q; ++q) {
            if (*q == ' ' || *q == '\t') continue;
            const int v = hexValue(*q);
            if (v < 0) return fail(std::string("not a hex digit: '") + *q + "'");
            if (high < 0) {
                high = v;
            } else {
                rec.push_back(static_cast<u8>(high * 16 + v));
                high = -1;
            }
        }
        if (high >= 0) return fail("an odd number of hex digits");
        // The size test guards rec[0]. With n = 2 the record must be 1 + 4 + 4 + 2 = 11 bytes.
        if (rec.size() < 9 || rec.size() != 9u + rec[0]) {
            return fail("a record is n, to, from and n payload bytes");
        }
        Address to, from;
        memcpy(&to, &rec[1], 4);
        memcpy(&from, &rec[5], 4);
        out.push_back({line, ms / 1000.0, sealedFrame(to, from, &rec[9], rec[0]), false});
    }
    return true;
}

// Multi-byte values go low byte first: -100 is 0xFF9C and is stored as 9C FF.
void valuesPayload(int16_t centiCelsius, u16 millivolts, u32 counter, u8 out[kValuesBytes]) {
    const u16 t = static_cast<u16>(centiCelsius);  // two's complement, as the board stores it
    out[0] = kValuesMarker;
    out[1] = static_cast<u8>(t);
    out[2] = static_cast<u8>(t >> 8);
    out[3] = static_cast<u8>(millivolts);
    out[4] = static_cast<u8>(millivolts >> 8);
    for (int k = 0; k < 4; ++k) out[5 + k] = static_cast<u8>(counter >> (8 * k));
}

namespace {
const double kTwoPi = 6.283185307179586;
}

// Swings 300 around 2150 once a minute: with no noise, 15 s gives the peak, 2450. One unit of
// noise adds 5.
int16_t demoCentiCelsius(double seconds, double noise) {
    return static_cast<int16_t>(lround(2150 + 300 * sin(kTwoPi * seconds / 60) + 5 * noise));
}

// The 45 s period differs from the temperature's 60 s, so the two curves line up again only every
// 180 s.
u16 demoMillivolts(double seconds, double noise) {
    return static_cast<u16>(lround(3300 + 50 * sin(kTwoPi * seconds / 45) + 2 * noise));
}
