// Measures the gateway as its users meet it and prints one markdown table: the real
// executable on a pseudo-terminal board and a loopback port, side by side with the limits of
// the board link, with nginx serving the same file and with ser2net bridging TCP to a
// pseudo-terminal. Numbers are printed, never judged by an exit status. Progress goes to the
// standard error, the table to the standard output.
//
//   bench_gateway [--quick]    (--quick: shorter runs, for trying the bench itself)
//   bench_gateway --values     (the decoder's row alone: it needs no gateway)
//   bench_gateway --fleet      (the rows of a hundred gateways into one broker alone)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Slot.h"
#include "bench_fleet.h"
#include "bench_mqtt.h"
#include "bench_values.h"
#include "client.h"
#include "harness.h"
#include "push.h"
#include "records.h"
#include "link.h"
#include "wsclient.h"

#ifndef BENCH_CRC_BIN
// The build names the CRC benchmark's executable here when it has one. With the empty default
// figureCrc prints an "n/a" row and starts no process.
#define BENCH_CRC_BIN ""
#endif

namespace {
// Destination of the records the bench sends in. The web to board figures find their own frame on
// the tap by comparing its `from` with these four bytes read as a word. None of them may be zero:
// the string is built from a C literal, and a zero byte would cut it short.
const std::string kAddress = "\x01\x02\x10\x05";
const int kBurst = 80;  // records in one ingest burst: fewer than the free pool holds
const size_t kFileBytes = 1024;
// Set by main before the first figure runs and only read after that; it shortens periods and
// sample counts, not what is measured.
bool quick = false;

// Rows are appended in measuring order and main sorts them at the end by the first character of
// `figure` alone. A new title must therefore open with a single digit: one starting with "10."
// would land among those of figure 1.
std::vector<Row> table;

// HTTP/1.1 keeps the connection open unless told otherwise, so one client can send the same
// request again and again. Records are binary, and Content-Length alone marks where the body ends.
std::string post(const std::string& body) {
    return "POST /s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Reads the first four bytes in the machine's own byte order; `four` must hold at least that many.
// On a little-endian machine kAddress, 01 02 10 05, becomes 0x05100201. The memcpy avoids an
// unaligned read through a cast pointer.
u32 word(const std::string& four) {
    u32 w;
    memcpy(&w, four.data(), 4);
    return w;
}

// The fixed seed gives every run the same sequence of pauses. Only the main thread draws from the
// generator, so it needs no lock.
std::mt19937 rng(12345);
// A pause from `base` to `base + spread` microseconds, both ends included: jitter(10000, 2000)
// gives 10 to 12 ms. Varying it keeps the samples from falling into step with anything periodic in
// the gateway or the kernel.
useconds_t jitter(useconds_t base, useconds_t spread) {
    return base + std::uniform_int_distribution<useconds_t>(0, spread)(rng);
}

// ---- 1. board-link throughput ----

// Frames per second on the board while one client POSTs records as fast as they are taken.
double linkThroughput(Gateway& g, u8 payload, double seconds) {
    // Ten records travel in each POST, so the HTTP round trip is shared among ten frames and the
    // board link, not the client, sets the pace.
    std::string body;
    for (int i = 0; i < 10; ++i) body += inputRecord(kAddress, std::string(payload, '\x5a'));
    const std::string request = post(body);
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        Client c(g.port());
        // `stop` is looked at only between requests, so the join below also waits for the answer
        // to the request in flight, up to 30 seconds. An empty answer ends the feeder early; the
        // frames seen so far are still counted.
        while (!stop && c.ok()) {
            c.send(request);
            if (c.readResponse(30).empty()) break;
        }
    });
    usleep(1000000);  // the pool fills and the writer settles into its pace
    // Frames that passed during the settling second lie below this index, and since(first) leaves
    // them out.
    const size_t first = g.tap().count();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    std::vector<SeenFrame> seen = g.tap().since(first);
    stop = true;
    feeder.join();
    g.tap().waitQuiet(0.2, 15);  // the send queue drains before the next figure
    std::vector<double> at;
    for (const auto& f : seen) {
        // Only frames of the payload length under test count, so another frame on the link cannot
        // raise the rate.
        if (f.length == payload) at.push_back(f.at);
    }
    if (at.size() < 2) return 0;
    // Frames are points in time and the rate is the number of gaps over their span: five frames at
    // 0, 10, 20, 30 and 40 ms give 4 / 0.04 = 100 frames/s, where dividing five by the span would
    // claim 125. That is why fewer than two frames give 0.
    return (at.size() - 1) / (at.back() - at.front());
}

void figureThroughput(Gateway& g) {
    // The two ends of the range: an empty payload, where the fixed cost of a frame weighs most and
    // the goal is lower, and a long one. `goal` is the share of the pacing bound to be reached.
    const struct {
        u8 payload;
        double goal;
    } cases[] = {{0, 0.90}, {249, 0.95}};
    for (const auto& c : cases) {
        const u16 size = frameSize(c.payload);
        progress(format("board-link throughput, %u-byte frames", size).c_str());
        const double fps = linkThroughput(g, c.payload, quick ? 3 : (size < 100 ? 6 : 8));
        // The bound is one frame per pacing interval: were the interval 20000 µs, it would be 50
        // frames/s, and the 0.90 goal would be met from 45 frames/s on.
        const double bound = 1e6 / pacingMicros(size);
        table.push_back({format("1. Board-link throughput, %u-byte frames", size),
                         format("%.1f frames/s", fps),
                         format("pacing bound %.1f frames/s; goal ≥ %.2f", bound, c.goal),
                         verdict(fps / bound, fps / bound >= c.goal, 3)});
    }
}

// The same at 921600 baud, on a gateway of its own: the pacing bound follows the line's rate.
void figureThroughputFast(const std::string& webRoot) {
    const u8 payload = 249;
    const u16 size = frameSize(payload);
    progress(format("board-link throughput at 921600 baud, %u-byte frames", size).c_str());
    // Runs beside the gateway under test, on a board and port of its own, and ends with this
    // function. The rate given here and the one passed to lineByteMicros below must stay equal, or
    // the ratio compares two different lines.
    Gateway fast(QUILLGATE_BIN, webRoot, {"QUILLGATE_BAUD=921600"});
    const std::string figure =
        format("1. Board-link throughput at 921600 baud, %u-byte frames", size);
    if (!fast.ready()) {
        table.push_back({figure, "n/a (the gateway did not start)", "—", "—"});
        return;
    }
    const double fps = linkThroughput(fast, payload, quick ? 3 : 8);
    const double bound = 1e6 / pacingMicros(size, lineByteMicros(921600));
    table.push_back({figure, format("%.1f frames/s", fps),
                     format("pacing bound %.1f frames/s; goal ≥ 0.95", bound),
                     verdict(fps / bound, fps / bound >= 0.95, 3)});
}

// ---- ser2net, the byte bridge peer ----

// ser2net bridging a loopback TCP port to a pseudo-terminal of its own, without the
// character delay, as the latency peer: the least any TCP-to-serial path costs.
class Ser2net {
  public:
    // Members are built in the order they are declared, so the directory and the pseudo-terminal
    // exist before the configuration that names them is written. proc_ is declared after both and
    // is thus destroyed first, while its file and terminal are still there.
    explicit Ser2net(const std::string& bin) : port_(freeLoopbackPort()) {
        // The TCP port and the terminal are tied together at 115200 baud, 8N1. `local` ignores the
        // modem control lines, `chardelay: false` forwards bytes without waiting to gather more,
        // and `kickolduser` lets a new connection replace an earlier one instead of being refused.
        const std::string conf =
            dir_.write("ser2net.yaml", "connection: &bench\n  accepter: tcp,127.0.0.1," +
                                           std::to_string(port_) +
                                           "\n  enable: on\n  options:\n    chardelay: false\n"
                                           "    kickolduser: true\n  connector: serialdev," +
                                           pty_.path() + ",115200n81,local\n");
        // -n keeps ser2net in the foreground, so pid() is the process that does the work and its
        // CPU time can be read. -u turns off lock files for the port, and -P puts the pid file
        // into the temporary directory.
        proc_.reset(new Process(bin, {"-n", "-u", "-c", conf, "-P", dir_.path() + "/pid"}));
        ready_ = loopbackListening(port_, 5);
    }
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    PtyBoard& board() { return pty_; }
    std::string error() { return proc_->err(); }

  private:
    TempDir dir_;
    PtyBoard pty_;
    unsigned short port_;
    std::unique_ptr<Process> proc_;
    bool ready_ = false;
};

// Reads what waits on `fd` within `seconds`; the moment the first read returned, or -1.
double firstBytesAt(int fd, std::string& into, size_t atLeast, double seconds) {
    // `into` is added to, never cleared, and `atLeast` counts what it already holds. A second call
    // with the same string thus waits only for the shortfall, and returns -1 without reading when
    // there is none. End of file or a read error ends the wait early, so callers check the size
    // when they need the whole frame.
    double first = -1;
    const double end = nowSeconds() + seconds;
    while (into.size() < atLeast && nowSeconds() < end) {
        pollfd p = {fd, POLLIN, 0};
        // Short waits of 50 ms let the loop look at its deadline again; the call can overrun
        // `seconds` by about that much.
        if (poll(&p, 1, 50) <= 0) continue;
        char b[4096];
        const ssize_t n = read(fd, b, sizeof b);
        if (n <= 0) break;
        if (first < 0) first = nowSeconds();
        into.append(b, static_cast<size_t>(n));
    }
    return first;
}

// TCP → pty and pty → TCP through ser2net with the frames the gateway figures use.
void figureSer2net(Ser2net* s) {
    // Both rows are written even without ser2net, which may be null (not installed) or present but
    // not ready (failed to start).
    const char* toBoard = "2. Peer: ser2net TCP → pty, the record's 20-byte frame, first byte";
    const char* toWeb = "3. Peer: ser2net pty → TCP, a 28-byte frame, all bytes";
    if (s == nullptr || !s->ready()) {
        table.push_back({toBoard, "n/a (ser2net not available)", "—", "—"});
        table.push_back({toWeb, "n/a (ser2net not available)", "—", "—"});
        return;
    }
    progress("ser2net latency, both ways");
    Client c(s->port());
    // The same payload sizes as the gateway's own figures: four bytes toward the board, eight
    // toward the web.
    const std::vector<u8> small = makeFrame(4), frame = makeFrame(8);
    const std::string smallBytes(small.begin(), small.end());
    const int samples = quick ? 100 : 400;
    std::vector<double> there, back;
    int lostThere = 0, lostBack = 0;
    for (int i = 0; i < samples; ++i) {
        usleep(jitter(10000, 2000));
        std::string got;
        const double t0 = nowSeconds();
        c.send(smallBytes);
        const double at = firstBytesAt(s->board().master(), got, 1, 1);
        // Bytes left in the terminal would be read as the first bytes of the next sample, which
        // would then look almost instant.
        firstBytesAt(s->board().master(), got, small.size(), 1);  // the rest, before the next
        if (at < 0) {
            ++lostThere;
        } else {
            there.push_back((at - t0) * 1e3);
        }
    }
    for (int i = 0; i < samples; ++i) {
        usleep(jitter(3000, 3000));
        std::string got;
        const double t0 = nowSeconds();
        s->board().send(frame);
        // This direction is timed to the last byte, unlike the one above, because the gateway
        // figure it stands beside ends when a whole answer has been read. The returned moment is
        // ignored and the clock is read again after the size check.
        firstBytesAt(c.fd(), got, frame.size(), 1);
        if (got.size() < frame.size()) {
            ++lostBack;
            continue;
        }
        back.push_back((nowSeconds() - t0) * 1e3);
    }
    table.push_back({toBoard, latencyText(percentiles(there), lostThere), "the byte bridge", "—"});
    table.push_back({toWeb, latencyText(percentiles(back), lostBack), "the byte bridge", "—"});
}

// ---- 2. latency web → board ----

// `ca`: the certificate of a gateway that speaks TLS, empty for plain TCP.
void figureWebToBoard(Gateway& g, const std::string& ca = "") {
    progress(ca.empty() ? "latency web -> board" : "latency web -> board over TLS");
    // The two constructors choose the transport, plain or TLS checked against `ca`; all that
    // follows is the same for both, so the two rows differ only by the cost of TLS.
    const std::unique_ptr<Client> client(ca.empty() ? new Client(g.port())
                                                    : new Client(g.port(), ca));
    Client& c = *client;
    const std::string request = post(inputRecord(kAddress, "\x11\x22\x33\x44"));
    const u32 from = word(kAddress);
    const int warm = 20, samples = quick ? 100 : 400;
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < warm + samples; ++i) {
        usleep(jitter(10000, 2000));  // past the pacing of the previous frame: the link is idle
        // Taken before the request leaves, so a frame already on the tap cannot be mistaken for
        // this sample's.
        const size_t first = g.tap().count();
        const double t0 = nowSeconds();
        c.send(request);
        double at = -1;
        // `n` moves past each frame examined, and the next wait is for a newer one. With `first`
        // at 40 and a foreign frame at index 40, `n` becomes 41 and the loop waits for the frame
        // after it. It ends on the first frame from our address or when a second passes with
        // nothing new, leaving `at` negative.
        for (size_t n = first; at < 0 && g.tap().waitBeyond(n, 1);) {
            for (const auto& f : g.tap().since(n)) {
                ++n;
                if (f.from == from && at < 0) at = f.at;
            }
        }
        // The response is read first and in every case, even when no frame was seen. Left unread,
        // it would be taken for the answer to the next request and shift all later samples by one.
        if (statusOf(c.readResponse(2)) != "HTTP/1.1 200 OK" || at < 0) {
            ++lost;
            continue;
        }
        // The first `warm` rounds run in full but are not timed into the result; a loss among them
        // is still counted in `lost`.
        if (i >= warm) ms.push_back((at - t0) * 1e3);
    }
    const Percentiles p = percentiles(ms);
    table.push_back({std::string("2. Latency web → board: POST /s of one record to the frame's "
                                 "first byte") +
                         (ca.empty() ? "" : ", over TLS"),
                     format("p50 %.2f ms, p99 %.2f ms (%zu samples%s)", p.p50, p.p99, p.n,
                            lost ? format(", %d lost", lost).c_str() : ""),
                     "goal p99 ≤ 3 ms", verdict(p.p99 / 3.0, p.p99 <= 3.0)});
}

// Differs from the POST figure in that no answer is read for a record: the frame on the tap is the
// only sign that it was taken, and a sample without one within the wait is lost.
void figureWebSocketToBoard(Gateway& g) {
    progress("latency web -> board over WebSocket");
    const char* figure = "2. Latency web → board over WebSocket, one record a frame";
    WsClient ws(g.port());
    std::string status;
    if (!ws.ok() || !ws.handshake("/ws", status)) {
        table.push_back({figure, "n/a (WebSocket not available)", "—", "—"});
        return;
    }
    const std::string frame = wsFrame(WS_BINARY, inputRecord(kAddress, "\x11\x22\x33\x44"));
    const u32 from = word(kAddress);
    const int warm = 20, samples = quick ? 100 : 400;
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < warm + samples; ++i) {
        usleep(jitter(10000, 2000));
        const size_t first = g.tap().count();
        const double t0 = nowSeconds();
        ws.send(frame);
        double at = -1;
        for (size_t n = first; at < 0 && g.tap().waitBeyond(n, 1);) {
            for (const auto& f : g.tap().since(n)) {
                ++n;
                if (f.from == from && at < 0) at = f.at;
            }
        }
        if (at < 0) {
            ++lost;
            continue;
        }
        if (i >= warm) ms.push_back((at - t0) * 1e3);
    }
    table.push_back({figure, latencyText(percentiles(ms), lost), "peer: ser2net TCP → pty", "—"});
}

// ---- 3. latency board → web ----

void figureBoardToWeb(Gateway& g) {
    progress("latency board -> web");
    Client c(g.port());
    const std::vector<u8> frame = makeFrame(8);
    const int samples = quick ? 100 : 400;
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < samples; ++i) {
        // The poll has to reach the gateway before the board sends. The pause after it sees to
        // that, so the time taken runs from the board's write to the answer and leaves out the
        // request's own trip.
        c.send("GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        usleep(jitter(3000, 3000));  // the long poll is waiting
        const double t0 = nowSeconds();
        g.board().send(frame);
        const std::string answer = c.readResponse(3);
        const double t1 = nowSeconds();
        // A record is a length byte and two four-byte addresses, nine bytes, before its payload,
        // so exactly one packet of eight bytes makes 17. An answer carrying none, or several at
        // once, counts as lost.
        if (statusOf(answer) != "HTTP/1.1 200 OK" || bodyOf(answer).size() != 8 + 9u) {
            ++lost;
            continue;
        }
        ms.push_back((t1 - t0) * 1e3);
    }
    const Percentiles p = percentiles(ms);
    table.push_back({"3. Latency board → web: frame into the pty to the waiting GET /s answer",
                     format("p50 %.2f ms, p99 %.2f ms (%zu samples%s)", p.p50, p.p99, p.n,
                            lost ? format(", %d lost", lost).c_str() : ""),
                     "goal p99 ≤ 6 ms", verdict(p.p99 / 6.0, p.p99 <= 6.0)});
}

// ---- 3. live view ----

const char kLiveLine[] = "Sec-WebSocket-Protocol: quillgate.v1\r\n";

// The next binary message; pings and other frames are skipped. False on time-out or close.
bool nextRecord(WsClient& ws, std::string& record, double seconds) {
    // `seconds` limits the wait for each frame, not for the record: a ping that arrives starts the
    // wait anew.
    u8 op = 0;
    while (ws.readFrame(op, record, seconds)) {
        if (op == WS_BINARY) return true;
    }
    return false;
}

void figureLiveLatency(Gateway& g) {
    progress("latency board -> live subscriber");
    WsClient ws(g.port());
    std::string status;
    // It is the same path as the long poll; the upgrade with the protocol line makes it a live
    // subscription, on which the gateway pushes packets without being asked.
    if (!ws.handshake("/s", status, 3, kLiveLine)) {
        table.push_back({"3. Latency board → web, live subscriber", "handshake failed: " + status,
                         "goal p50 ≤ 0.3 ms, p99 ≤ 0.8 ms", "—"});
        return;
    }
    const std::vector<u8> frame = makeFrame(8);
    const int samples = quick ? 200 : 1000;
    std::vector<double> ms;
    int lost = 0;
    std::string record;
    for (int i = 0; i < samples; ++i) {
        usleep(jitter(2000, 2000));
        const double t0 = nowSeconds();
        g.board().send(frame);
        if (!nextRecord(ws, record, 2) || record.size() != 8 + 9u) {
            ++lost;
            continue;
        }
        ms.push_back((nowSeconds() - t0) * 1e3);
    }
    const Percentiles p = percentiles(ms);
    // Both limits must hold, while the ratio printed shows only p99 against its own. With p50 at
    // 0.4 ms and p99 at 0.6 ms the ratio is 0.75 and the goal is still missed.
    const bool met = p.p50 <= 0.3 && p.p99 <= 0.8;
    table.push_back({"3. Latency board → web, live subscriber: frame into the pty to the message",
                     format("p50 %.3f ms, p99 %.3f ms (%zu samples%s)", p.p50, p.p99, p.n,
                            lost ? format(", %d lost", lost).c_str() : ""),
                     "goal p50 ≤ 0.3 ms, p99 ≤ 0.8 ms", verdict(p.p99 / 0.8, met)});
}

// Eight subscribers, as many as may subscribe at once, while the board sends back to back at the
// line's rate: each must get every packet in order; the gateway's processor time is counted.
void figureLiveFanOut(Gateway& g) {
    progress("eight live subscribers at the line's rate");
    const int subscribers = PUSH_MAX_SUBSCRIBERS;
    const double seconds = quick ? 3 : 10;
    const u8 payload = 20;
    // A byte on the line is a start bit, eight data bits and a stop bit. A frame of 100 bytes
    // would take 1000 / 115200 = 8.7 ms, and a ten-second run would hold about 1150 of them.
    const double frameGap = frameSize(payload) * 10 / 115200.0;  // 10 bits a byte on the line
    const int frames = static_cast<int>(seconds / frameGap);
    std::vector<std::unique_ptr<WsClient>> clients;
    // All subscriptions stand before the first packet is sent, so every reader can expect packet 0
    // first. The vector does not grow once the readers run, as they reach their clients through
    // it.
    for (int i = 0; i < subscribers; ++i) {
        clients.emplace_back(new WsClient(g.port()));
        std::string status;
        if (!clients.back()->handshake("/s", status, 3, kLiveLine)) {
            table.push_back({"3. Live view, eight subscribers", "handshake failed: " + status,
                             "goal all in order, CPU < 5 %", "—"});
            return;
        }
    }
    // Each reader writes only its own element and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<int> inOrder(subscribers, 0);
    std::vector<std::thread> readers;
    for (int i = 0; i < subscribers; ++i) {
        // `i` is captured by value because the loop changes it while the thread is starting; the
        // rest is shared by reference and outlives the joins.
        readers.emplace_back([&, i] {
            std::string record;
            for (int k = 0; k < frames; ++k) {
                // The first payload byte carries the packet number, modulo 256.
                if (!nextRecord(*clients[i], record, 3) || u8(record[9]) != u8(k)) return;
                // Reaches `frames` only when every packet came in turn. At the first gap, repeat
                // or time-out the reader returns, and its count stays at the packets that were in
                // order until then.
                inOrder[i] = k + 1;
            }
        });
    }
    const double cpu0 = cpuSeconds(g.pid());
    const double start = nowSeconds();
    for (int k = 0; k < frames; ++k) {
        // Due times are reckoned from the start, not from the previous send, so a late wake-up
        // does not push back the rest: packet 100 is due at 100 gaps whatever happened before.
        // When behind, `wait` is negative and the packet goes out at once.
        const double due = start + k * frameGap;
        const double wait = due - nowSeconds();
        if (wait > 0) usleep(static_cast<useconds_t>(wait * 1e6));
        g.board().send(makeFrame(payload, static_cast<u8>(k)));
    }
    // Readers end with the last packet or after three seconds without one. Only then is the
    // processor time read, so it covers delivery to the slowest subscriber.
    for (auto& t : readers) t.join();
    const double elapsed = nowSeconds() - start;
    const double cpu = (cpuSeconds(g.pid()) - cpu0) / elapsed * 100;
    int whole = 0;
    for (int n : inOrder) whole += n == frames;
    const bool met = whole == subscribers && cpu < 5;
    table.push_back({"3. Live view: eight subscribers, board back to back at the line's rate",
                     format("%d of %d got all %d packets in order; gateway CPU %.1f %% of a core",
                            whole, subscribers, frames, cpu),
                     "goal every packet to every one, CPU < 5 %", verdict(cpu / 5, met, 2)});
}

// ---- 4. HTTP ----

Percentiles http404;

void figureHttpRoundTrip(Gateway& g) {
    progress("HTTP round trip");
    Client c(g.port());
    const std::string request = "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const int warm = 200, samples = quick ? 1000 : 3000;
    std::vector<double> us;
    int lost = 0;
    for (int i = 0; i < warm + samples; ++i) {
        const double t0 = nowSeconds();
        c.send(request);
        const std::string answer = c.readResponse(2);
        const double t1 = nowSeconds();
        if (statusOf(answer) != "HTTP/1.1 404 Not Found") {
            ++lost;
            continue;
        }
        if (i >= warm) us.push_back((t1 - t0) * 1e6);
    }
    // Kept beyond this function because figureIngest sets the WebSocket ping against it; this
    // figure must therefore run first.
    http404 = percentiles(us);
    table.push_back({"4. HTTP round trip of a default response (GET → 404), keep-alive",
                     format("p50 %.0f µs, p99 %.0f µs (%zu requests%s)", http404.p50, http404.p99,
                            http404.n, lost ? format(", %d lost", lost).c_str() : ""),
                     "goal p99 ≤ 1 ms", verdict(http404.p99 / 1000.0, http404.p99 <= 1000.0)});
}

void figureStaticFile(Gateway& g, Nginx* nginx, const std::string& wrk) {
    progress("1 KiB static file with wrk, gateway and nginx in turn");
    const char* figure = "4. HTTP 1 KiB static file, 10 keep-alive connections (wrk, 1 thread)";
    if (wrk.empty() || nginx == nullptr || !nginx->ready()) {
        table.push_back({figure, "n/a (wrk or nginx not available)", "nginx, 1 worker", "n/a"});
        return;
    }
    // In turn, so that load from elsewhere on the machine hits both alike; the median round.
    const int rounds = 3, seconds = quick ? 2 : 4;
    std::vector<double> ours, theirs, ratio, ourCpu, theirCpu;
    for (int r = 0; r < rounds; ++r) {
        // The gateway's processor time is read right around its own wrk run, and nginx's around
        // the other, so neither is charged for the other's round.
        const double a0 = cpuSeconds(g.pid());
        const double a = wrkRequestsPerSecond(wrk, g.port(), "/bench.txt", 10, seconds);
        const double a1 = cpuSeconds(g.pid()), b0 = nginx->cpuSeconds();
        const double b = wrkRequestsPerSecond(wrk, nginx->port(), "/bench.txt", 10, seconds);
        const double b1 = nginx->cpuSeconds();
        if (a <= 0 || b <= 0) {
            table.push_back({figure, "wrk reported errors", "nginx, 1 worker", "n/a"});
            return;
        }
        ours.push_back(a);
        theirs.push_back(b);
        ratio.push_back(a / b);
        // Processor microseconds per request, the rate times the duration being the number of
        // requests: 0.4 s of CPU at 10000 requests/s over 4 s is 0.4e6 / 40000 = 10 µs.
        ourCpu.push_back((a1 - a0) * 1e6 / (a * seconds));
        theirCpu.push_back((b1 - b0) * 1e6 / (b * seconds));
    }
    // The median of the per-round ratios, not the ratio of the medians: each one pairs two runs
    // made back to back, so a slow spell of the machine largely cancels out. The requests/s
    // printed are medians of their own and need not divide to exactly this ratio.
    const double q = percentiles(ratio).p50;
    table.push_back(
        {figure, format("%.0f requests/s", percentiles(ours).p50),
         format("nginx, 1 worker: %.0f requests/s; goal ≥ 1.0 × nginx", percentiles(theirs).p50),
         verdict(q, q >= 1.0)});
    const double c = percentiles(ourCpu).p50, d = percentiles(theirCpu).p50;
    table.push_back({"4. CPU per static-file request under that load (all threads)",
                     format("%.1f µs", c), format("nginx: %.1f µs", d),
                     format("%.2f × nginx", c / d)});
}

// The same file over TLS, against the plain figure of the same gateway build.
void figureStaticFileTls(Gateway& plain, Gateway& tls, const std::string& wrk) {
    progress("1 KiB static file with wrk over TLS, and plain in turn");
    const char* figure =
        "4. HTTP 1 KiB static file over TLS, 10 keep-alive connections (wrk, 1 thread)";
    // Only the TLS gateway is checked, since main does not get this far unless the plain one is
    // ready.
    if (wrk.empty() || !tls.ready()) {
        table.push_back({figure, "n/a (wrk or the TLS gateway not available)", "—", "n/a"});
        return;
    }
    const int rounds = 3, seconds = quick ? 2 : 4;
    std::vector<double> secured, clear, cpu;
    for (int r = 0; r < rounds; ++r) {
        const double c0 = cpuSeconds(tls.pid());
        const double a = wrkRequestsPerSecond(wrk, tls.port(), "/bench.txt", 10, seconds, true);
        const double c1 = cpuSeconds(tls.pid());
        const double b = wrkRequestsPerSecond(wrk, plain.port(), "/bench.txt", 10, seconds);
        if (a <= 0 || b <= 0) {
            table.push_back({figure, "wrk reported errors", "—", "n/a"});
            return;
        }
        secured.push_back(a);
        clear.push_back(b);
        // The clock was read before wrk connected, so the TLS handshakes of its connections are
        // included, spread over all requests of the round.
        cpu.push_back((c1 - c0) * 1e6 / (a * seconds));
    }
    const double a = percentiles(secured).p50, b = percentiles(clear).p50;
    table.push_back({figure, format("%.0f requests/s, %.1f µs CPU each", a, percentiles(cpu).p50),
                     format("plain TCP: %.0f requests/s", b), format("%.2f × plain", a / b)});
}

// ---- 5. ingest ----

// Records per second taken into the pool from one burst, each burst after the link has
// drained, so that every record finds a free buffer; the median of the bursts.
template <typename Burst>
double burstRate(Gateway& g, Burst burst) {
    // `burst` sends kBurst records and returns true once the gateway has shown that it took them
    // all. One failure gives up the whole figure with -1, since a partial burst has no known
    // record count. A burst of 80 taken in 2 ms counts as 40000 records/s.
    std::vector<double> rates;
    for (int i = 0; i < (quick ? 3 : 5); ++i) {
        g.tap().waitQuiet(0.05, 5);
        const double t0 = nowSeconds();
        if (!burst()) return -1;
        rates.push_back(kBurst / (nowSeconds() - t0));
    }
    return percentiles(rates).p50;
}

void figureIngest(Gateway& g) {
    progress("record ingest over POST /s and WebSocket");
    const std::string record = inputRecord(kAddress, "");
    std::string body;
    for (int i = 0; i < kBurst; ++i) body += record;

    // The live-view figures leave the board's packets waiting for a poll, and a pool held by
    // them makes records wait for the link: take them first, so every record of a burst
    // finds a free buffer.
    Client c(g.port());
    // A poll answered with anything but 200 ends this early; twenty is only a ceiling.
    for (int i = 0; i < 20; ++i) {
        c.send("GET /s HTTP/1.1\r\n\r\n");
        if (statusOf(c.readResponse(5)) != "HTTP/1.1 200 OK") break;
    }
    const std::string request = post(body);
    const double viaPost = burstRate(g, [&] {
        c.send(request);
        return statusOf(c.readResponse(5)) == "HTTP/1.1 200 OK";
    });
    c.close();
    table.push_back({format("5. Record ingest over POST /s, burst of %d records", kBurst),
                     format("%.0f records/s", viaPost),
                     format("board link drains %.1f records/s", 1e6 / pacingMicros(frameSize(0))),
                     format("%.0f×", viaPost / (1e6 / pacingMicros(frameSize(0))))});

    WsClient ws(g.port());
    std::string status;
    if (!ws.ok() || !ws.handshake("/ws", status)) {
        const std::string why = "n/a (WebSocket not available)";
        table.push_back({"5. WebSocket ingest, one record a frame, until the pool pushes back", why,
                         format("POST /s: %.0f records/s", viaPost), "n/a"});
        table.push_back({"5. WebSocket ping round trip", why, "HTTP round trip", "n/a"});
        return;
    }
    std::string frames;
    // The frames are joined beforehand and sent together with the ping, so building them is not
    // part of the time measured.
    for (int i = 0; i < kBurst; ++i) frames += wsFrame(WS_BINARY, record);
    const std::string ping = wsFrame(WS_PING, "");
    // The pong leaves only after every record ahead of the ping has been taken.
    const auto pong = [&] {
        u8 op;
        std::string payload;
        while (ws.readFrame(op, payload, 5)) {
            if (op == WS_PONG) return true;
        }
        return false;
    };
    const double viaWs = burstRate(g, [&] {
        ws.send(frames + ping);
        return pong();
    });
    // Lets the frames of the last burst leave for the board first, so the pings meet an idle
    // gateway.
    g.tap().waitQuiet(0.05, 5);
    std::vector<double> us;
    // The first 200 pings warm up and are not recorded, which leaves at most 1000 samples. A
    // missing pong ends the series, and the percentiles cover what came before it.
    for (int i = 0; i < 1200; ++i) {
        const double t0 = nowSeconds();
        ws.send(ping);
        if (!pong()) break;
        if (i >= 200) us.push_back((nowSeconds() - t0) * 1e6);
    }
    const Percentiles p = percentiles(us);
    table.push_back({"5. WebSocket ingest, one record a frame, until the pool pushes back",
                     viaWs < 0 ? "no pong came" : format("%.0f records/s", viaWs),
                     format("POST /s: %.0f records/s", viaPost),
                     viaWs < 0 ? "n/a" : format("%.2f × POST", viaWs / viaPost)});
    table.push_back({"5. WebSocket ping round trip",
                     format("p50 %.0f µs, p99 %.0f µs (%zu pings)", p.p50, p.p99, p.n),
                     format("HTTP 404 round trip p50 %.0f µs", http404.p50),
                     format("%.2f × HTTP", p.p50 / http404.p50)});
}

// ---- 6. cost ----

struct Cost {
    // A negative value means that the peer was not measured, and figureCost prints "n/a" for it.
    // The gateway's own fields start at 0 because they are always filled in before printing.
    double idleCpu = 0, nginxIdleCpu = -1, ser2netIdleCpu = -1, pollingCpu = -1;
    long rssStart = 0, rssLoad = 0, nginxStart = -1, nginxLoad = -1;
};

void measureIdle(Gateway& g, Nginx* nginx, Ser2net* ser2net, Cost& cost) {
    progress("idle CPU over 10 s");
    const double seconds = quick ? 3 : 10;
    const bool s2n = ser2net != nullptr && ser2net->ready();
    // All three processes are read around the same pause, so they share one stretch of machine
    // time. The result is processor time over wall time: 0.02 s used in 10 s is 0.2 % of one core.
    const double a0 = cpuSeconds(g.pid()), n0 = nginx ? nginx->cpuSeconds() : 0,
                 s0 = s2n ? cpuSeconds(ser2net->pid()) : 0, t0 = nowSeconds();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const double a1 = cpuSeconds(g.pid()), n1 = nginx ? nginx->cpuSeconds() : 0,
                 s1 = s2n ? cpuSeconds(ser2net->pid()) : 0, t1 = nowSeconds();
    cost.idleCpu = 100 * (a1 - a0) / (t1 - t0);
    if (nginx) cost.nginxIdleCpu = 100 * (n1 - n0) / (t1 - t0);
    if (s2n) cost.ser2netIdleCpu = 100 * (s1 - s0) / (t1 - t0);

    progress("CPU with one client long-polling in a loop, 10 s");
    std::atomic<bool> stop{false};
    std::thread poller([&] {
        Client c(g.port());
        while (!stop && c.ok()) {
            c.send("GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
            // The four seconds exceed the two a poll may last, so an empty answer here means a
            // broken connection and not merely a quiet board.
            if (c.readResponse(4).empty()) break;
        }
    });
    const double p0 = cpuSeconds(g.pid()), u0 = nowSeconds();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const double p1 = cpuSeconds(g.pid()), u1 = nowSeconds();
    stop = true;
    poller.join();  // its poll ends within two seconds
    cost.pollingCpu = 100 * (p1 - p0) / (u1 - u0);
}

void figureCost(const Cost& cost) {
    table.push_back(
        {"6. CPU of the idle gateway (10 s, utime+stime)",
         format("%.2f %% of one core", cost.idleCpu),
         format("nginx idle: %s; ser2net idle: %s",
                cost.nginxIdleCpu < 0 ? "n/a" : format("%.2f %%", cost.nginxIdleCpu).c_str(),
                cost.ser2netIdleCpu < 0 ? "n/a" : format("%.2f %%", cost.ser2netIdleCpu).c_str()),
         "—"});
    table.push_back({"6. CPU of the gateway with one client long-polling in a loop (10 s)",
                     format("%.2f %% of one core", cost.pollingCpu), "idle gateway", "—"});
    // VmRSS is kept in KiB, as the process reports it. The last column needs a loaded nginx figure
    // above zero, which covers both the absent peer at -1 and a division by zero.
    const auto mib = [](long kib) { return kib / 1024.0; };
    table.push_back({"6. Resident memory (VmRSS) after start / after the load",
                     format("%.1f MiB / %.1f MiB", mib(cost.rssStart), mib(cost.rssLoad)),
                     cost.nginxStart < 0 ? "nginx n/a"
                                         : format("nginx master+worker: %.1f / %.1f MiB",
                                                  mib(cost.nginxStart), mib(cost.nginxLoad)),
                     cost.nginxLoad <= 0
                         ? "—"
                         : format("%.2f × nginx", double(cost.rssLoad) / cost.nginxLoad)});
}

// bytes_per_second of one named benchmark in Google Benchmark's JSON.
double jsonRate(const std::string& json, const std::string& name) {
    // A plain text search, which relies on the spacing Google Benchmark prints. The closing quote
    // is part of the pattern, so "crcOver/268" cannot match a longer name that begins the same
    // way. -1 means that the name or its rate was not found.
    const size_t at = json.find("\"name\": \"" + name + "\"");
    if (at == std::string::npos) return -1;
    const size_t v = json.find("\"bytes_per_second\":", at);
    if (v == std::string::npos) return -1;
    // 19 is the length of the quoted key with its colon; strtod skips the blank after it and stops
    // at the comma or line end.
    return strtod(json.c_str() + v + 19, nullptr);
}

void figureCrc() {
    progress("CRC throughput (Google Benchmark)");
    const std::string bin = BENCH_CRC_BIN;
    // LINK_BYTE_US is the time a byte takes in the pacing, so its inverse is the rate: 100 µs a
    // byte would be 10000 bytes/s, or 0.01 MB/s.
    const double line = 1e6 / LINK_BYTE_US / 1e6;  // MB/s the pacing lets onto the line
    if (bin.empty()) {
        table.push_back({"6. CRC throughput", "n/a (Google Benchmark not installed)",
                         format("line: %.4f MB/s", line), "n/a"});
        return;
    }
    // The benchmark runs as a program of its own, with two minutes to finish. Its JSON is read
    // from the captured output once it has ended.
    Process p(bin, {"--benchmark_format=json"});
    p.waitExit(120);
    const double frame = jsonRate(p.out(), "crcOver/268"),
                 bulk = jsonRate(p.out(), "crcOver/65536");
    table.push_back({"6. CRC throughput (268-byte frame / 64 KiB run)",
                     format("%.0f MB/s / %.0f MB/s", frame / 1e6, bulk / 1e6),
                     format("board line at the pacing rate: %.4f MB/s", line),
                     format("%.0f×", frame / 1e6 / line)});
}

void printTable() {
    printf("| figure | value | bound or peer | ratio |\n");
    printf("|---|---|---|---|\n");
    for (const auto& r : table) {
        printf("| %s | %s | %s | %s |\n", r.figure.c_str(), r.value.c_str(), r.bound.c_str(),
               r.ratio.c_str());
    }
    fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
    bool valuesOnly = false, fleetOnly = false;
    for (int i = 1; i < argc; ++i) {
        // Options may come in any order and unknown ones are ignored. With both --values and
        // --fleet given, --values wins, as it is tested first.
        quick = quick || strcmp(argv[i], "--quick") == 0;
        valuesOnly = valuesOnly || strcmp(argv[i], "--values") == 0;
        fleetOnly = fleetOnly || strcmp(argv[i], "--fleet") == 0;
    }
    if (valuesOnly) {
        figureValuesDecode(table);
        printTable();
        return 0;
    }
    TempDir root;
    std::string file(kFileBytes, 'q');
    // A line break at every 64th byte, offset 0 included, makes sixteen lines of text and leaves
    // the size at 1024.
    for (size_t i = 0; i < file.size(); i += 64) file[i] = '\n';
    root.write("bench.txt", file);
    if (fleetOnly) {
        figuresFleet(QUILLGATE_BIN, BOARDSIM_BIN, root.path(), quick, table);
        printTable();
        return 0;
    }

    progress("starting the gateway on a pseudo-terminal board");
    Gateway g(QUILLGATE_BIN, root.path());
    if (!g.ready()) {
        fprintf(stderr, "bench: the gateway did not start\n");
        // Without the gateway hardly a figure can be taken, so this ends the run before any table
        // is printed. A missing peer only turns its own cells into "n/a".
        return 1;
    }
    const std::string nginxBin = findProgram("nginx"), wrk = findProgram("wrk");
    std::unique_ptr<Nginx> nginx;
    if (!nginxBin.empty()) {
        progress("starting nginx");
        nginx.reset(new Nginx(nginxBin, root.path()));
        if (!nginx->ready()) {
            fprintf(stderr, "bench: nginx did not start: %s\n", nginx->error().c_str());
            // A null pointer stands for "no nginx" from here on. ser2net below is kept even when
            // it fails to start, so its users test ready() as well as null.
            nginx.reset();
        }
    }

    const std::string ser2netBin = findProgram("ser2net");
    std::unique_ptr<Ser2net> ser2net;
    if (!ser2netBin.empty()) {
        progress("starting ser2net");
        ser2net.reset(new Ser2net(ser2netBin));
        if (!ser2net->ready()) {
            fprintf(stderr, "bench: ser2net did not start: %s\n", ser2net->error().c_str());
        }
    }

    Cost cost;
    // Half a second for start-up work to end. The starting memory and the idle CPU have to be
    // taken now, before any figure puts load on the gateway.
    usleep(500000);
    cost.rssStart = residentKiB(g.pid());
    if (nginx) cost.nginxStart = nginx->residentKiB();
    measureIdle(g, nginx.get(), ser2net.get(), cost);

    // The order matters in places: the HTTP round trip fills http404, which figureIngest divides
    // by, and figureIngest first takes the packets that the live figures leave waiting.
    figureHttpRoundTrip(g);
    figureWebToBoard(g);
    figureWebSocketToBoard(g);
    figureSer2net(ser2net.get());
    figureBoardToWeb(g);
    figureLiveLatency(g);
    figureLiveFanOut(g);
    figureIngest(g);
    figureStaticFile(g, nginx.get(), wrk);
    figureThroughput(g);
    figureThroughputFast(root.path());

    // Read after all the load on this gateway, to stand against rssStart. The MQTT and fleet
    // figures that follow start gateways of their own and do not count here.
    cost.rssLoad = residentKiB(g.pid());
    if (nginx) cost.nginxLoad = nginx->residentKiB();
    figureCost(cost);
    figureCrc();
    figuresMqtt(QUILLGATE_BIN, BOARDSIM_BIN, root.path(), quick, table);
    figuresFleet(QUILLGATE_BIN, BOARDSIM_BIN, root.path(), quick, table);
    figureValuesDecode(table);

    // HTTPS: a second gateway with a certificate made for the run, kept outside the web root.
    TempDir keys;
    // Both files disappear with the temporary directory at the end of main, so the key does not
    // outlive the run.
    const std::string cert = keys.path() + "/cert.pem", key = keys.path() + "/key.pem";
    // The certificate signs itself, so the same file serves the gateway as its certificate and the
    // client as the authority to check it against. The alternative name carries the IP address
    // because the client connects by address, and -nodes leaves the key without a passphrase,
    // which nobody could type here.
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
        "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " 2>/dev/null";
    // If openssl is missing or fails, the TLS rows are left out altogether.
    if (system(make.c_str()) == 0) {
        progress("starting a gateway with TLS");
        Gateway tls(QUILLGATE_BIN, root.path(),
                    {"QUILLGATE_TLS_CERT=" + cert, "QUILLGATE_TLS_KEY=" + key});
        // Skipped when the TLS gateway is not up; the wrk figure after it checks for itself and
        // writes an "n/a" row.
        if (tls.ready()) figureWebToBoard(tls, cert);
        figureStaticFileTls(g, tls, wrk);
    }

    // In the order of the figures, whatever order they were measured in.
    std::stable_sort(table.begin(), table.end(),
                     [](const Row& a, const Row& b) { return a.figure[0] < b.figure[0]; });
    // The sort before this is stable, so rows of the same figure number stay in the order they
    // were measured, which keeps each peer's row near the figure it belongs to.
    printTable();
    return 0;
}
