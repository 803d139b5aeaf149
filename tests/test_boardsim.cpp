// The board simulator: its frame checks and log reader in-process, then the real program
// against the real gateway over both transports, and on its own behind a pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "client.h"
#include "frames.h"
#include "process.h"
#include "records.h"
#include "link.h"
#include "websocket.h"
#include "wsframe.h"

namespace {
const std::string A1 = "\x01\x02\x10\x05", A2 = "\x21\x22\x23\x24";
// The scanner checks CRC words with the gateway's table, which boardsim fills as it starts.
const bool crcTableFilled = (crc32_init(), true);

std::vector<ScannedFrame> scanAll(FrameScanner& s, const std::string& bytes, double now = 0) {
    std::vector<ScannedFrame> out;
    s.feed(reinterpret_cast<const u8*>(bytes.data()), bytes.size(), now,
           [&](const ScannedFrame& f) { out.push_back(f); });
    return out;
}

std::string payloadOf(const ScannedFrame& f) {
    return std::string(reinterpret_cast<const char*>(f.payload()), f.header()->length);
}

std::string bytesOf(const std::vector<u8>& v) { return std::string(v.begin(), v.end()); }
}  // namespace

TEST(FrameScanner, SealedFramesAndTheHeartbeatAreGood) {
    FrameScanner s;
    const std::string stream = boardFrame(A1, "hello") + bytesOf(heartBeatBytes()) +
                               boardFrame(A2, std::string(255, 'x')) + boardFrame(A1, "");
    const auto frames = scanAll(s, stream);
    ASSERT_EQ(frames.size(), 4u);
    for (const auto& f : frames) EXPECT_EQ(f.verdict, ScannedFrame::Good);
    EXPECT_EQ(payloadOf(frames[0]), "hello");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&frames[0].header()->to), 4), A1);
    EXPECT_EQ(frames[1].header()->length, 0);
    EXPECT_EQ(frames[1].crcWant, 0x082403E1u);
    EXPECT_EQ(frames[2].size, 272);
    EXPECT_EQ(s.good, 4u);
    EXPECT_EQ(s.bad, 0u);
    EXPECT_EQ(s.skipped, 0u);
    EXPECT_EQ(s.bytes, stream.size());
}

TEST(FrameScanner, WrongCrcIsBadAndTheNextFrameIsStillFound) {
    FrameScanner s;
    std::string broken = boardFrame(A1, "abcdef");
    broken[14] ^= 0x40;  // one payload bit
    const auto frames = scanAll(s, broken + boardFrame(A2, "next"));
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].verdict, ScannedFrame::BadCrc);
    EXPECT_NE(frames[0].crcGot, frames[0].crcWant);
    EXPECT_EQ(frames[1].verdict, ScannedFrame::Good);
    EXPECT_EQ(payloadOf(frames[1]), "next");
    EXPECT_EQ(s.good, 1u);
    EXPECT_EQ(s.bad, 1u);
}

TEST(FrameScanner, ResynchronisesOnTheSyncBytes) {
    FrameScanner s;
    // Noise, including a 0x55 not followed by 0xFF, before a frame.
    const std::string noise = std::string("\x00\x13\x55\x00\x55", 5);
    const auto frames = scanAll(s, noise + boardFrame(A1, "ok"));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].verdict, ScannedFrame::Good);
    EXPECT_EQ(s.skipped, noise.size());
}

TEST(FrameScanner, FramesSplitAtEveryByteComeOutTheSame) {
    const std::string stream = boardFrame(A1, "one") + boardFrame(A2, "two and more");
    FrameScanner s;
    std::vector<ScannedFrame> frames;
    for (char c : stream) {
        for (auto& f : scanAll(s, std::string(1, c))) frames.push_back(f);
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(payloadOf(frames[0]), "one");
    EXPECT_EQ(payloadOf(frames[1]), "two and more");
    EXPECT_EQ(s.good, 2u);
}

TEST(FrameScanner, AStalledFrameIsGivenUpAsCut) {
    FrameScanner s(0.1);
    const std::string f = boardFrame(A1, "stalls");
    EXPECT_TRUE(scanAll(s, f.substr(0, 10), 5.0).empty());
    std::vector<ScannedFrame> cut;
    const auto sink = [&](const ScannedFrame& x) { cut.push_back(x); };
    s.poll(5.05, sink);
    EXPECT_TRUE(cut.empty()) << "still within the stall time";
    s.poll(5.2, sink);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].verdict, ScannedFrame::Cut);
    EXPECT_EQ(cut[0].size, 10);
    EXPECT_EQ(s.bad, 1u);
    // The next frame is found from a clean start.
    const auto next = scanAll(s, boardFrame(A2, "fresh"), 6.0);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].verdict, ScannedFrame::Good);
}

TEST(TraceLog, ReadsTheRLinesAndTheirTimes) {
    std::istringstream log(
        "usage: quillgate serialport ipPort webdir\n"
        "s0r0f84 07:52.50 W   55  ff  00  01  01  02  10  05  01  02  10  05  41  00  00  00  "
        "11  22  33  44\n"
        "s0r0f84 s0r0f84 s0r0f84 07:52.52 R   55  ff  01  02  01  02  10  05  ff  ff  10  05  2a  "
        "3b  00  00  c1  c2  c3  c4\n"
        "Socket recv: 20\n"
        "s0r1f83 07:53.02 G   55  ff  01  02  01  02  10  05  ff  ff  10  05  2a  3b  00  00  c1  "
        "c2  c3  c4\n"
        "s0r0f84 59:59.90 R   55  ff  00  01  01  02  10  05 short\r\n"
        "s0r0f84 00:00.15 R   55  ff  00  00  ff  ff  fe  fe  ff  ff  fe  fe  e1  03  24  08\n");
    const auto frames = readTraceLog(log);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].line, 3);
    EXPECT_DOUBLE_EQ(frames[0].stamp, 7 * 60 + 52.52);
    EXPECT_EQ(frames[0].bytes.size(), 20u);
    EXPECT_EQ(frames[0].bytes[4], 0x01);
    EXPECT_EQ(frames[0].bytes[19], 0xc4);
    EXPECT_FALSE(frames[0].cut);
    EXPECT_EQ(frames[1].bytes.size(), 8u);
    EXPECT_TRUE(frames[1].cut);
    EXPECT_EQ(bytesOf(frames[2].bytes), bytesOf(heartBeatBytes()));
    // Across the hour: 59:59.90 to 00:00.15 is a quarter of a second.
    EXPECT_NEAR(stampGap(frames[1].stamp, frames[2].stamp), 0.25, 1e-9);
    EXPECT_NEAR(stampGap(frames[0].stamp, frames[1].stamp), 52 * 60 + 7.38, 1e-9);
}

// The binary values packet byte by byte, as board.example.toml reads it: the marker, i16le,
// u16le, u32le; negative temperatures in two's complement.
TEST(ValuesPacket, LayoutIsMarkerThenLittleEndianFields) {
    const struct {
        int16_t centi;
        u16 milli;
        u32 counter;
        const char* bytes;  // as hex() writes them, a blank after each
    } rows[] = {
        {2150, 3300, 1, "a5 66 08 e4 0c 01 00 00 00 "},
        {-1234, 3250, 0x12345678, "a5 2e fb b2 0c 78 56 34 12 "},
        {32767, 65535, 0xffffffff, "a5 ff 7f ff ff ff ff ff ff "},
        {-32768, 0, 0, "a5 00 80 00 00 00 00 00 00 "},
    };
    for (const auto& r : rows) {
        u8 out[kValuesBytes];
        memset(out, 0xee, sizeof out);
        valuesPayload(r.centi, r.milli, r.counter, out);
        EXPECT_EQ(hex(std::string(reinterpret_cast<char*>(out), sizeof out)), r.bytes) << r.centi;
    }
}

// The demo's waves: 21.5 °C ± 3 over 60 s and 3300 mV ± 50, the noise within its bounds.
TEST(ValuesPacket, DemoWavesStayInTheirBands) {
    EXPECT_EQ(demoCentiCelsius(0, 0), 2150);
    EXPECT_EQ(demoCentiCelsius(15, 0), 2450);  // the crest, a quarter period in
    EXPECT_EQ(demoCentiCelsius(45, 0), 1850);
    EXPECT_EQ(demoCentiCelsius(60, 1), 2155);
    EXPECT_EQ(demoMillivolts(0, 0), 3300);
    EXPECT_EQ(demoMillivolts(11.25, 0), 3350);
    EXPECT_EQ(demoMillivolts(0, -1), 3298);
    for (double t = 0; t < 120; t += 0.37) {
        for (double n : {-1.0, 0.0, 1.0}) {
            EXPECT_GE(demoCentiCelsius(t, n), 1845);
            EXPECT_LE(demoCentiCelsius(t, n), 2455);
            EXPECT_GE(demoMillivolts(t, n), 3248);
            EXPECT_LE(demoMillivolts(t, n), 3352);
        }
    }
}

// ---- the real programs ----

namespace {
// Counts of the summary line boardsim prints when it stops.
struct Summary {
    unsigned long long frames = 0, good = 0, bad = 0, echo = 0, heartbeat = 0, telemetry = 0,
                       replay = 0, values = 0;
    bool found = false;
};

Summary summaryOf(const std::string& out) {
    Summary s;
    const size_t at = out.find("summary: ");
    if (at == std::string::npos) return s;
    unsigned long long bytes, skipped, sent;
    s.found = sscanf(out.c_str() + at,
                     "summary: received %llu frames (good %llu, bad %llu), %llu bytes, %llu bytes "
                     "skipped; sent %llu frames (echo %llu, heartbeat %llu, telemetry %llu, "
                     "replay %llu, values %llu)",
                     &s.frames, &s.good, &s.bad, &bytes, &skipped, &sent, &s.echo, &s.heartbeat,
                     &s.telemetry, &s.replay, &s.values) == 11;
    return s;
}

// Stops boardsim the way a user does and returns its summary.
Summary stop(Process& sim, int sig = SIGTERM) {
    kill(sim.pid(), sig);
    EXPECT_EQ(sim.waitExit(5), 0) << sim.out();
    const Summary s = summaryOf(sim.out());
    EXPECT_TRUE(s.found) << sim.out();
    return s;
}

std::string valueAfter(Process& p, const std::string& prefix) {
    EXPECT_TRUE(p.waitFor(prefix, 5)) << p.out();
    const size_t at = p.out().find(prefix) + prefix.size();
    return p.out().substr(at, p.out().find('\n', at) - at);
}

std::string post(const std::string& body) {
    return "POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Packet {
    std::string to, from, payload;
};

// Polls GET "/s" until `enough` says so or `seconds` pass; returns every packet received.
template <typename Enough>
std::vector<Packet> collect(unsigned short httpPort, Enough enough, double seconds) {
    std::vector<Packet> got;
    const double end = nowSeconds() + seconds;
    Client c(httpPort);
    while (!enough(got) && nowSeconds() < end) {
        c.send("GET /s HTTP/1.1\r\n\r\n");
        const std::string r = c.readResponse(5);
        if (statusOf(r) != "HTTP/1.1 200 OK") continue;  // 502: nothing came in time
        const std::string b = bodyOf(r);
        for (size_t at = 0; at + 9 <= b.size();) {
            const size_t n = static_cast<u8>(b[at]);
            got.push_back({b.substr(at + 1, 4), b.substr(at + 5, 4), b.substr(at + 9, n)});
            at += 9 + n;
        }
    }
    return got;
}

// A masked client frame (binary) carrying `payload`.
std::string wsFrame(const std::string& payload) {
    return wsClientFrame(0x82, payload, "\x37\xfa\x21\x3d");
}

// A WebSocket connection to the gateway, or a closed client when the upgrade is refused.
bool openWebSocket(Client& c) {
    c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kWsUpgradeLines +
           "Sec-WebSocket-Version: 13\r\n\r\n");
    return statusOf(c.readResponse(5)).rfind("HTTP/1.1 101", 0) == 0;
}

// Waits until the gateway's HTTP port takes connections.
bool httpUp(unsigned short port) {
    for (int i = 0; i < 200; ++i) {
        if (Client(port).ok()) return true;
        usleep(50000);
    }
    return false;
}

// A scratch directory, removed with everything in it at the end of the test.
struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/qg-boardsim-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(path); }
    std::string path;
};
}  // namespace

// Mixed POST and WebSocket traffic through the board-server transport: every packet comes
// back exactly once, and boardsim finds no bad frame among the gateway's.
TEST(Boardsim, BoardServerEchoesEveryPacketOnceWithoutBadFrames) {
    Process sim(BOARDSIM_BIN, {"--listen", "0", "--quiet"});
    const std::string where = valueAfter(sim, "listening ");
    const unsigned short http = freeLoopbackPort();
    const TempDir root;
    Process gw(QUILLGATE_BIN, {where, std::to_string(http), root.path});
    ASSERT_TRUE(gw.waitFor("Board connected\n", 10)) << gw.out();
    ASSERT_TRUE(httpUp(http));

    std::map<std::string, int> want;  // payload -> times seen
    auto record = [&](int i, const std::string& via) {
        std::string p = via + " " + std::to_string(i) + " ";
        p += std::string(static_cast<size_t>(i * 37 % 200), static_cast<char>('a' + i % 26));
        want[p] = 0;
        return inputRecord(i % 2 ? A1 : A2, p);
    };
    Client c(http);
    for (int body = 0, i = 0; body < 4; ++body) {
        std::string b;
        for (int k = 0; k < 6; ++k) b += record(i++, "post");
        c.send(post(b));
        ASSERT_EQ(statusOf(c.readResponse(10)), "HTTP/1.1 200 OK");
    }
    Client ws(http);
    if (openWebSocket(ws)) {
        std::string stream;
        for (int i = 0; i < 12; ++i) stream += record(i, "ws");
        // Records cut across frames on purpose: the payloads form one stream.
        for (size_t at = 0; at < stream.size(); at += 150) ws.send(wsFrame(stream.substr(at, 150)));
    } else {
        std::cout << "note: the gateway does not accept WebSocket; POST traffic only\n";
    }

    const auto got = collect(
        http, [&](const std::vector<Packet>& g) { return g.size() >= want.size(); }, 30);
    for (const auto& p : got) {
        ASSERT_TRUE(want.count(p.payload)) << "unexpected packet " << hex(p.payload);
        ++want[p.payload];
        EXPECT_EQ(p.to, p.from);
    }
    for (const auto& w : want) EXPECT_EQ(w.second, 1) << w.first;

    const Summary s = stop(sim);
    EXPECT_EQ(s.bad, 0u) << sim.out();
    EXPECT_EQ(s.echo, want.size());
    EXPECT_GE(s.good, want.size());
}

// The serial transport on a pseudo-terminal: echoes and telemetry reach the web client.
TEST(Boardsim, PseudoTerminalCarriesEchoesAndTelemetry) {
    Process sim(BOARDSIM_BIN, {"--pty", "--telemetry", "5"});
    const std::string pty = valueAfter(sim, "pty ");
    const unsigned short http = freeLoopbackPort();
    const TempDir root;
    Process gw(QUILLGATE_BIN, {pty, std::to_string(http), root.path});
    ASSERT_TRUE(gw.waitFor("Connected\n", 10)) << gw.out();
    ASSERT_TRUE(httpUp(http));

    Client c(http);
    c.send(post(inputRecord(A1, "ping over the pty")));
    ASSERT_EQ(statusOf(c.readResponse(10)), "HTTP/1.1 200 OK");
    bool echo = false;
    int telemetry = 0;
    collect(
        http,
        [&](const std::vector<Packet>& g) {
            echo = false;
            telemetry = 0;
            for (const auto& p : g) {
                if (p.payload == "ping over the pty" && p.to == A1) echo = true;
                if (p.from == std::string("\x01\x01\x74\x01") && p.payload.rfind("tick ", 0) == 0) {
                    ++telemetry;
                }
            }
            return echo && telemetry >= 3;
        },
        20);
    EXPECT_TRUE(echo);
    EXPECT_GE(telemetry, 3);

    const Summary s = stop(sim, SIGINT);
    EXPECT_EQ(s.bad, 0u);
    EXPECT_EQ(s.echo, 1u);
    EXPECT_GE(s.telemetry, 3u);
    EXPECT_GE(s.heartbeat, 1u);
}

// With telemetry on, every tick also sends the binary values from 01.02.10.05 to
// ff.ff.10.05: nine bytes, the marker, a temperature and a voltage in their bands, and a
// counter that goes up by one a packet.
TEST(Boardsim, TelemetryCarriesTheValuesPacket) {
    Process sim(BOARDSIM_BIN, {"--pty", "--telemetry", "10", "--quiet"});
    const std::string pty = valueAfter(sim, "pty ");
    const unsigned short http = freeLoopbackPort();
    const TempDir root;
    Process gw(QUILLGATE_BIN, {pty, std::to_string(http), root.path});
    ASSERT_TRUE(gw.waitFor("Connected\n", 10)) << gw.out();
    ASSERT_TRUE(httpUp(http));

    const std::string from = "\x01\x02\x10\x05", to = "\xff\xff\x10\x05";
    std::vector<Packet> values;
    int text = 0;
    collect(
        http,
        [&](const std::vector<Packet>& g) {
            values.clear();
            text = 0;
            for (const auto& p : g) {
                if (p.from == from) values.push_back(p);
                if (p.from == std::string("\x01\x01\x74\x01")) ++text;
            }
            return values.size() >= 5 && text >= 5;
        },
        20);
    ASSERT_GE(values.size(), 5u);
    EXPECT_GE(text, 5);
    auto u16At = [](const std::string& p, size_t at) {
        return static_cast<unsigned>(static_cast<u8>(p[at]) | static_cast<u8>(p[at + 1]) << 8);
    };
    u32 counter = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string& p = values[i].payload;
        EXPECT_EQ(values[i].to, to);
        ASSERT_EQ(p.size(), size_t{kValuesBytes}) << hex(p);
        EXPECT_EQ(static_cast<u8>(p[0]), 0xa5);
        const int centi = static_cast<int16_t>(u16At(p, 1));
        EXPECT_GE(centi, 1845) << hex(p);
        EXPECT_LE(centi, 2455) << hex(p);
        EXPECT_GE(u16At(p, 3), 3248u) << hex(p);
        EXPECT_LE(u16At(p, 3), 3352u) << hex(p);
        const u32 c = u16At(p, 5) | u16At(p, 7) << 16;
        if (i == 0) {
            EXPECT_GE(c, 1u);
        } else {
            EXPECT_EQ(c, counter + 1) << "one more a packet, none lost on the pty";
        }
        counter = c;
    }

    const Summary s = stop(sim);
    EXPECT_EQ(s.bad, 0u);
    EXPECT_GE(s.values, 5u);
    EXPECT_EQ(s.values, s.telemetry) << "one values packet with each text one";
}

// Without a gateway: frames written to the pseudo-terminal by hand are checked and counted,
// the good one is echoed, and the board's heartbeat follows.
TEST(Boardsim, CountsBadFramesAndEchoesGoodOnes) {
    Process sim(BOARDSIM_BIN, {"--pty"});
    const std::string pty = valueAfter(sim, "pty ");
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    std::string bad = boardFrame(A1, "spoilt");
    bad.back() ^= 1;
    const std::string good = boardFrame(A2, "fine");
    const std::string stream = "\x13\x55" + bad + good;
    ASSERT_EQ(write(fd, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));

    std::string back;
    const std::string beat = bytesOf(heartBeatBytes());
    const double end = nowSeconds() + 5;
    while ((back.find(good) == std::string::npos || back.find(beat) == std::string::npos) &&
           nowSeconds() < end) {
        char b[512];
        const ssize_t n = read(fd, b, sizeof b);
        if (n > 0) back.append(b, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_NE(back.find(good), std::string::npos) << "the echo of to = from is the same frame";
    EXPECT_NE(back.find(beat), std::string::npos);
    EXPECT_TRUE(sim.waitFor("rx BAD crc", 2)) << sim.out();

    const Summary s = stop(sim);
    EXPECT_EQ(s.good, 1u);
    EXPECT_EQ(s.bad, 1u);
    EXPECT_EQ(s.echo, 1u);
    EXPECT_NE(sim.out().find("2 bytes skipped"), std::string::npos) << sim.out();
}

// A saved console log played back: its "R" frames reach the web client, in order and spaced
// as their time stamps say; its other lines are left alone.
TEST(Boardsim, ReplaysTheReceivedFramesOfALog) {
    const TempDir tmp;
    const std::string& dir = tmp.path;
    auto traced = [](const std::string& frame) {
        std::string s;
        char b[8];
        for (unsigned char c : frame) {
            snprintf(b, sizeof b, "  %02x", c);
            s += b;
        }
        return s;
    };
    {
        std::ofstream log(dir + "/console.log");
        log << "usage: quillgate serialport ipPort webdir\nversion: 1911\n"
            << "s0r0f84 59:59.80 W " << traced(boardFrame(A1, "not from the board")) << "\n"
            << "s0r0f84 s0r0f84 59:59.90 R " << traced(boardFrame(A1, "first")) << "\n"
            << "s0r0f84 00:00.50 R " << traced(boardFrame(A2, "second")) << "\n"
            << "s0r0f84 00:01.10 R " << traced(boardFrame(A1, "third")) << "\n";
    }
    Process sim(BOARDSIM_BIN, {"--listen", "0", "--replay", dir + "/console.log"});
    const std::string where = valueAfter(sim, "listening ");
    EXPECT_NE(sim.out().find("replay: 3 frames"), std::string::npos) << sim.out();
    const unsigned short http = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {where, std::to_string(http), dir});

    std::vector<double> sentAt;
    for (const char* line : {"tx replay of line 4", "tx replay of line 5", "tx replay of line 6"}) {
        ASSERT_TRUE(sim.waitFor(line, 10)) << sim.out();
        sentAt.push_back(nowSeconds());
    }
    EXPECT_NEAR(sentAt[1] - sentAt[0], 0.6, 0.2);
    EXPECT_NEAR(sentAt[2] - sentAt[1], 0.6, 0.2);
    EXPECT_TRUE(sim.waitFor("replay done", 2));

    const auto got = collect(
        http, [](const std::vector<Packet>& g) { return g.size() >= 3; }, 10);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].payload, "first");
    EXPECT_EQ(got[1].payload, "second");
    EXPECT_EQ(got[1].from, A2);
    EXPECT_EQ(got[2].payload, "third");

    const Summary s = stop(sim);
    EXPECT_EQ(s.replay, 3u);
    EXPECT_EQ(s.echo, 0u) << "a replay plays the log, it does not answer";
}

// A console capture's replay file, without a gateway: once a frame comes from the gateway's
// side of the pseudo-terminal, exactly the sealed frames of its packets come out, in order
// and spaced as their times say; boardsim's own heartbeat may come between them, nothing else.
TEST(Boardsim, ReplaysACaptureAsSealedFrames) {
    const TempDir tmp;
    const std::string file = tmp.path + "/capture.replay";
    {
        std::ofstream f(file);
        f << "# quillgate replay 1\n"
          << "# ms n to from payload\n"
          << "0 05 ffff7401 01017401 7469636b31\n"
          << "\n"
          << "0 02 01021005 01021005 aa bb\n"
          << "400.4 00 21222324 01021005\n"
          << "400.4 03 01021005 21222324 000102\r\n";
    }
    auto frame = [](const std::string& to, const std::string& from, const std::string& payload) {
        std::string f = {'\x55', '\xff', '\x00', static_cast<char>(payload.size())};
        f += to + from + payload;
        while (f.size() % 4) f += '\0';
        alignas(4) u8 words[MAX_FRAME_BYTES];
        memcpy(words, f.data(), f.size());
        const u32 crc = crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(words),
                                    static_cast<int>(f.size()));
        for (int k = 0; k < 4; ++k) f += static_cast<char>(crc >> (8 * k));
        return f;
    };
    crc32_init();
    const std::string T = "\xff\xff\x74\x01", B = "\x01\x01\x74\x01";
    const std::string first = frame(T, B, "tick1") + frame(A1, A1, "\xaa\xbb");
    const std::string second = frame(A2, A1, "") + frame(A1, A2, std::string("\0\1\2", 3));

    Process sim(BOARDSIM_BIN, {"--pty", "--replay", file});
    const std::string pty = valueAfter(sim, "pty ");
    EXPECT_NE(sim.out().find("replay: 4 frames"), std::string::npos) << sim.out();
    const int fd = open(pty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::string hello = bytesOf(heartBeatBytes());
    ASSERT_EQ(write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));

    // The heartbeat is boardsim's own, whole between frames; what is left is the replay.
    auto withoutBeats = [&](std::string s) {
        for (size_t at; (at = s.find(hello)) != std::string::npos;) s.erase(at, hello.size());
        return s;
    };
    std::string back, replayed;
    double firstAt = -1, secondAt = -1;
    const double end = nowSeconds() + 5;
    while (replayed.size() < first.size() + second.size() && nowSeconds() < end) {
        char b[512];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) {
            usleep(2000);
            continue;
        }
        back.append(b, static_cast<size_t>(n));
        replayed = withoutBeats(back);
        if (firstAt < 0 && replayed.size() >= first.size()) firstAt = nowSeconds();
        if (secondAt < 0 && replayed.size() >= first.size() + second.size())
            secondAt = nowSeconds();
    }
    close(fd);
    EXPECT_EQ(hex(replayed), hex(first + second));
    // The second pair is due 0.4 s after the first.
    EXPECT_NEAR(secondAt - firstAt, 0.4, 0.15);

    const Summary s = stop(sim);
    EXPECT_EQ(s.replay, 4u);
    EXPECT_EQ(s.good, 1u);
    EXPECT_EQ(s.echo, 0u);
}

// A replay file with a malformed line is refused before anything starts, naming the line.
TEST(Boardsim, RefusesAMalformedReplayFile) {
    const TempDir tmp;
    for (const auto& [body, why] : std::vector<std::pair<std::string, std::string>>{
             {"0 03 01021005 01021005 aabb\n", "line 2: a record is n, to, from and n payload"},
             {"0 02 01021005 01021005 aabx\n", "line 2: not a hex digit: 'x'"},
             {"10 00 01021005 01021005\n5 00 01021005 01021005\n", "line 3: the time goes"},
             {"soon 00 01021005 01021005\n", "line 2: a time in milliseconds"},
         }) {
        const std::string file = tmp.path + "/bad.replay";
        std::ofstream(file) << "# quillgate replay 1\n" << body;
        Process sim(BOARDSIM_BIN, {"--pty", "--replay", file});
        EXPECT_EQ(sim.waitExit(5), 1) << body;
        EXPECT_NE(sim.err().find(why), std::string::npos) << sim.err();
    }
}

// Help on the standard output with status 0; an option boardsim does not have is named, with
// the way to the usage; a value that does not fit its option gets the usage; both status 2.
TEST(Boardsim, OptionsHelpAndUnknownOnes) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char* out;  // the start of the standard output
        const char* err;  // the start of the standard error
    } rows[] = {
        {{"--help"}, 0, "usage: boardsim ", ""},
        {{"--quiet", "-h"}, 0, "usage: boardsim ", ""},
        {{"--port", "8082"},
         2,
         "",
         "boardsim: unknown option --port\nTry 'boardsim --help' for the options.\n"},
        {{"--pty", "-x"},
         2,
         "",
         "boardsim: unknown option -x\nTry 'boardsim --help' for the options.\n"},
        {{"--listen", "abc"}, 2, "", "usage: boardsim "},
        {{"--telemetry"}, 2, "", "usage: boardsim "},
    };
    for (const auto& r : rows) {
        Process p(BOARDSIM_BIN, r.args);
        const std::string what = r.args.back();
        EXPECT_EQ(p.waitExit(5), r.status) << what;
        p.readOutput(100);
        EXPECT_EQ(p.out().rfind(r.out, 0), 0u) << what << ": " << p.out();
        EXPECT_EQ(p.err().rfind(r.err, 0), 0u) << what << ": " << p.err();
        if (r.status == 2 && r.err[0] == 'b') {
            EXPECT_EQ(p.err(), r.err) << what;  // named: nothing but the two lines
        }
        EXPECT_EQ(p.out().find("pty /dev/"), std::string::npos) << what << ": nothing started";
    }
}
