// Load and faults against the real executable: a 30 s soak of long polls, POSTs and WebSocket
// streams through a board that echoes every packet, clients that vanish at every stage, more
// clients than slots, a burst of connections, and a board link that goes away. Afterwards the
// pool is whole, no descriptor is left open and the gateway still serves, except where losing
// the board server must end it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "client.h"
#include "process.h"
#include "records.h"
#include "link.h"
#include "wsframe.h"

namespace {
const std::string kSmall = "a small file\n";
const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kSwitching =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
const std::string kUpgrade =
    "GET /s HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
    kKey + "\r\n\r\n";
const std::string kPoll = "GET /s HTTP/1.1\r\n\r\n";
const std::string k502 = "HTTP/1.1 502 Bad Gateway";
const std::string k200 = "HTTP/1.1 200 OK";


// ---- packets that carry who sent them and their place in that sender's stream ----

std::string addressFor(u8 id) { return {'\x30', static_cast<char>(id), '\x10', '\x05'}; }

// Sender id, sequence number (big-endian) and filler bytes that depend on both, so that a
// packet mixed up with another, or cut, is noticed.
std::string payloadFor(u8 id, u32 seq, size_t len) {
    std::string p = {static_cast<char>(id), static_cast<char>(seq >> 24),
                     static_cast<char>(seq >> 16), static_cast<char>(seq >> 8),
                     static_cast<char>(seq)};
    for (size_t i = p.size(); i < len; ++i) p += static_cast<char>(id * 7 + seq * 13 + i);
    return p;
}

std::string recordFor(u8 id, u32 seq, size_t len) {
    return inputRecord(addressFor(id), payloadFor(id, seq, len));
}

struct Tag {
    u8 id;
    u32 seq;
    bool operator<(const Tag& o) const { return id != o.id ? id < o.id : seq < o.seq; }
};

// The tag of a payload made by payloadFor; false when the payload is not one of ours intact.
bool tagOf(const std::string& p, Tag* tag) {
    if (p.size() < 5) return false;
    const u8 id = static_cast<u8>(p[0]);
    const u32 seq = static_cast<u32>(static_cast<u8>(p[1])) << 24 |
                    static_cast<u32>(static_cast<u8>(p[2])) << 16 |
                    static_cast<u32>(static_cast<u8>(p[3])) << 8 | static_cast<u8>(p[4]);
    if (p != payloadFor(id, seq, p.size())) return false;
    *tag = {id, seq};
    return true;
}

// ---- WebSocket client frames ----

std::string clientFrame(u8 first, const std::string& payload, const std::string& key) {
    return wsClientFrame(first, payload, key);
}

// ---- raw sockets, for what the client helper does not offer ----

void vanish(Client& c, bool reset) {
    if (reset) {
        const linger l = {1, 0};  // the close sends a reset instead of an orderly end
        setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    c.close();
}

// Connects to the gateway within `seconds`; -1 when that did not happen. A receive buffer
// size above 0 is set before the connection, so that it also bounds the advertised window.
int connectWithin(unsigned short port, double seconds, int rcvbuf = 0) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    const timeval tv = {static_cast<time_t>(seconds), 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds a blocking connect
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAllTo(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// Reads one response with a Content-Length body; `closed` tells whether the peer ended the
// connection before a whole response came. Empty on close or time-out.
std::string readResponseFrom(int fd, double seconds, bool* closed) {
    const double end = nowSeconds() + seconds;
    std::string got;
    *closed = false;
    for (;;) {
        const size_t head = got.find("\r\n\r\n");
        if (head != std::string::npos) {
            const size_t cl = got.find("Content-Length:");
            const size_t body = cl < head ? strtoul(got.c_str() + cl + 15, nullptr, 10) : 0;
            if (got.size() >= head + 4 + body) return got.substr(0, head + 4 + body);
        }
        const double left = end - nowSeconds();
        if (left <= 0) return "";
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char b[8192];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) {
            *closed = true;
            return "";
        }
        got.append(b, static_cast<size_t>(n));
    }
}

// ---- the gateway's side of things as seen from outside ----

// The descriptors `pid` holds; with `target`, how many of them name it go to `naming`, from
// the same look.
int openDescriptors(pid_t pid, const std::string& target = "", int* naming = nullptr) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    int n = 0;
    if (naming != nullptr) *naming = 0;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ++n;
        char link[256] = {};
        if (naming != nullptr && readlink((dir + e->d_name).c_str(), link, sizeof link - 1) > 0 &&
            target == link) {
            ++*naming;
        }
    }
    closedir(d);
    return n;
}

std::string descriptorList(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd/";
    std::string out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return "(gone)";
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char target[256] = {};
        if (readlink((dir + e->d_name).c_str(), target, sizeof target - 1) < 0) continue;
        out += std::string(e->d_name) + " -> " + target + "\n";
    }
    closedir(d);
    return out;
}

// Whether something listens on 127.0.0.1 or any address at `port` (state 0A in the kernel's
// table), without connecting and so without taking a slot.
bool listening(unsigned short port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state;
        f >> sl >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) {
            return true;
        }
    }
    return false;
}

struct QueueCounts {
    long send = -1, rcvd = -1, free = -1;
};

// The last queue-count group of the trace at or after `from`.
QueueCounts lastCounts(const std::string& out, size_t from) {
    static const std::regex group("s(\\d+)r(\\d+)f(\\d+) ");
    const size_t start = std::max(from, out.size() > 6000 ? out.size() - 6000 : size_t(0));
    QueueCounts c;
    for (std::sregex_iterator it(out.begin() + long(start), out.end(), group), end; it != end;
         ++it) {
        c = {std::stol((*it)[1]), std::stol((*it)[2]), std::stol((*it)[3])};
    }
    return c;
}

// The real executable with a web root of its own holding a small file.
class Gateway {
  public:
    explicit Gateway(const std::string& board) : port(freeLoopbackPort()), board_(board) {
        char tmpl[] = "/tmp/qg-load-XXXXXX";
        root = mkdtemp(tmpl);
        std::ofstream(root + "/small.txt") << kSmall;
        proc = std::make_unique<Process>(
            QUILLGATE_BIN, std::vector<std::string>{board, std::to_string(port), root});
    }
    ~Gateway() {
        proc.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    // Waits for the listener (and `line` on the console first, when given), then takes the
    // descriptor count of the idle gateway as the one to come back to.
    bool start(const std::string& line = "Writer started.") {
        if (!proc->waitFor(line, 20)) return false;
        const double end = nowSeconds() + 20;
        while (!listening(port)) {
            if (nowSeconds() > end) return false;
            pump(0.05);
        }
        // An idle reader waits for bytes on a reference of its own to a device, besides the
        // device's own descriptor. On a busy machine it may come to that wait only after the
        // listener is up: a count taken before would be one short of every later one.
        const int references = board_[0] == '/' ? 2 : 0;
        for (int seen = 0; seen < 5;) {  // the idle count, should anything be passing through
            int device = 0;
            const int n = openDescriptors(proc->pid(), board_, &device);
            if (device == references) baseline = seen++ == 0 ? n : std::min(baseline, n);
            if (nowSeconds() > end) return false;
            pump(0.05);
        }
        return baseline > 0;
    }
    // Reads what the gateway printed meanwhile, for `seconds`; its output must keep flowing.
    // Then runs `onPump`, through which a board learns what the gateway has taken in.
    void pump(double seconds) {
        const double end = nowSeconds() + seconds;
        do {
            proc->readOutput(5);
            if (onPump) onPump();
        } while (nowSeconds() < end);
    }
    // Pumps until `done` holds, at most `seconds`; returns whether it came to hold.
    template <class F>
    bool until(double seconds, F done) {
        const double end = nowSeconds() + seconds;
        while (!done()) {
            if (nowSeconds() > end) return false;
            pump(0.05);
        }
        return true;
    }
    // Whole packets traced with `mark` (W, R or G) so far; heartbeats show only their counts.
    // Counted on from where the last call stopped, since the output grows long.
    size_t traced(char mark) {
        const std::string& out = proc->out();
        const std::string what = std::string(" ") + mark + "   55  ff";
        Tally& t = tallies_[mark];
        for (size_t at = out.find(what, t.from); at != std::string::npos;
             at = out.find(what, at + 1)) {
            ++t.count;
            t.from = at + 1;
        }
        if (out.size() >= what.size()) t.from = std::max(t.from, out.size() - what.size() + 1);
        return t.count;
    }
    bool alive() { return proc->waitExit(0.001) == -1; }
    int descriptors() { return openDescriptors(proc->pid()); }

    // A fresh queue-count group reports the whole pool: nothing to send, nothing received,
    // 84 free and the one the reader holds.
    // Read from /status: while the board link is down the trace prints no count groups.
    bool poolWhole(double seconds) {
        return until(seconds, [&] {
            return statusFigure(port, "\"pool\":{\"free\":%lld") == BUF_QTY - 1 &&
                   statusFigure(port, "\"to_send\":%lld") == 0 &&
                   statusFigure(port, "\"to_poll\":%lld") == 0;
        });
    }
    // Closed peers free their slot after 11 empty reads, silent ones after 10 s.
    bool descriptorsBack(double seconds) {
        const double end = nowSeconds() + seconds;
        while (descriptors() != baseline) {
            if (nowSeconds() > end) return false;
            pump(0.1);
        }
        return true;
    }
    std::string tail(size_t n = 1500) const {
        const std::string& o = proc->out();
        return o.size() > n ? o.substr(o.size() - n) : o;
    }

    unsigned short port;
    std::string root;
    std::unique_ptr<Process> proc;
    int baseline = -1;
    std::function<void()> onPump;

  private:
    struct Tally {
        size_t from = 0, count = 0;
    };
    std::string board_;
    std::map<char, Tally> tallies_;
};

bool servesFile(unsigned short port) {
    Client c(port);
    if (!c.ok()) return false;
    c.send("GET /small.txt HTTP/1.1\r\n\r\n");
    const std::string r = c.readResponse(20);
    return statusOf(r) == k200 && bodyOf(r) == kSmall;
}

// Plays the board on a pseudo-terminal: checks every frame the gateway writes (sync bytes
// and CRC), keeps the payloads in arrival order, and echoes every data packet back with its
// addresses swapped. Echoes leave from a thread of their own, so the board never stops
// reading because the gateway is slow to take them, and only as far as the gateway has taken
// the earlier ones in (see acknowledge).
class EchoBoard {
  public:
    EchoBoard() {
        crc32_init();
        fcntl(pty_.master(), F_SETFL, fcntl(pty_.master(), F_GETFL) | O_NONBLOCK);
        reader_ = std::thread([this] { readLoop(); });
        writer_ = std::thread([this] { echoLoop(); });
    }
    ~EchoBoard() { stop(); }
    const std::string& path() const { return pty_.path(); }
    void stop() {
        if (stop_.exchange(true)) return;
        cv_.notify_all();
        reader_.join();
        writer_.join();
    }
    // As when the device is unplugged.
    void unplug() {
        stop();
        pty_.closeMaster();
    }
    std::vector<std::string> payloads() {
        std::lock_guard<std::mutex> l(mu_);
        return payloads_;
    }
    size_t dataFrames() {
        std::lock_guard<std::mutex> l(mu_);
        return payloads_.size();
    }
    size_t echoed() const { return echoed_; }
    // The gateway has taken in `taken` frames in all, as its trace tells. Echoes not yet
    // taken in never add up to more than one largest frame, so that the gateway always reads
    // them whole: a real line needs milliseconds for a frame, while a pseudo-terminal on a
    // loaded machine can hold a backlog back for seconds and then hand it over at once, and a
    // frame read in two pieces with a long wait for the processor between them would be
    // dropped as stalled, a fault of the line rather than of the gateway.
    void acknowledge(size_t taken) { acked_ = taken; }
    // Every echo made has been written and taken in.
    bool idle() {
        std::lock_guard<std::mutex> l(mu_);
        return echoes_.empty() && acked_ >= echoed_;
    }
    // Lets the board hear, through the gateway's trace, what the gateway has taken in.
    void follow(Gateway& gw) {
        gw.onPump = [this, &gw] { acknowledge(gw.traced('R')); };
    }
    size_t badFrames() const { return bad_; }
    size_t strayBytes() const { return stray_; }

  private:
    void readLoop() {
        std::vector<u8> pending;
        while (!stop_) {
            pollfd p = {pty_.master(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            u8 b[4096];
            const ssize_t n = read(pty_.master(), b, sizeof b);
            if (n <= 0) {
                usleep(10000);  // the gateway has gone; nothing more will come
                continue;
            }
            pending.insert(pending.end(), b, b + n);
            parse(pending);
        }
    }

    void parse(std::vector<u8>& pending) {
        size_t at = 0;
        while (pending.size() - at >= 4) {
            const u8* f = pending.data() + at;
            if (f[0] != 0x55 || f[1] != 0xFF) {
                ++stray_;
                ++at;
                continue;
            }
            const size_t size = frameSize(f[3]), covered = crcCoveredSize(f[3]);
            if (pending.size() - at < size) break;
            if (!crcGood(f, covered)) {
                ++bad_;
                ++at;
                continue;
            }
            if (f[3] != 0) {  // heartbeats get no echo
                std::vector<u8> echo(f, f + size);
                std::swap_ranges(echo.begin() + 4, echo.begin() + 8, echo.begin() + 8);
                seal(echo.data(), covered);
                std::lock_guard<std::mutex> l(mu_);
                payloads_.emplace_back(reinterpret_cast<const char*>(f) + 12, f[3]);
                echoes_.push_back(std::move(echo));
                cv_.notify_one();
            }
            at += size;
        }
        pending.erase(pending.begin(), pending.begin() + long(at));
    }

    static u32 crcOf(const u8* f, size_t covered) {
        alignas(4) u8 words[MAX_FRAME_BYTES];
        memcpy(words, f, covered);
        return crc32_stm32(0xFFFFFFFFu, reinterpret_cast<const u32*>(words), int(covered));
    }
    static bool crcGood(const u8* f, size_t covered) {
        const u32 crc = crcOf(f, covered);
        for (int k = 0; k < 4; ++k) {
            if (f[covered + k] != static_cast<u8>(crc >> (8 * k))) return false;
        }
        return true;
    }
    static void seal(u8* f, size_t covered) {
        const u32 crc = crcOf(f, covered);
        for (int k = 0; k < 4; ++k) f[covered + k] = static_cast<u8>(crc >> (8 * k));
    }

    // One write per frame, and only while what the gateway has not taken in yet leaves room.
    void echoLoop() {
        for (;;) {
            std::vector<u8> frame;
            {
                std::unique_lock<std::mutex> l(mu_);
                cv_.wait_for(l, std::chrono::milliseconds(50),
                             [this] { return stop_ || !echoes_.empty(); });
                if (stop_) return;
                if (echoes_.empty()) continue;
                frame = std::move(echoes_.front());
                echoes_.pop_front();
            }
            while (!stop_ && !roomFor(frame.size())) usleep(200);
            size_t done = 0;
            while (done < frame.size() && !stop_) {
                const ssize_t n = write(pty_.master(), frame.data() + done, frame.size() - done);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                    continue;
                }
                pollfd p = {pty_.master(), POLLOUT, 0};
                poll(&p, 1, 50);
            }
            if (done == frame.size()) {
                std::lock_guard<std::mutex> l(mu_);
                sizes_.push_back(frame.size());
                ++echoed_;
            }
        }
    }

    // Whether a frame of `size` bytes may follow those not yet taken in.
    bool roomFor(size_t size) {
        std::lock_guard<std::mutex> l(mu_);
        size_t waiting = 0;
        for (size_t i = acked_; i < sizes_.size(); ++i) waiting += sizes_[i];
        return waiting == 0 || waiting + size <= MAX_FRAME_BYTES;
    }

    PtyBoard pty_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> payloads_;
    std::deque<std::vector<u8>> echoes_;
    std::vector<size_t> sizes_;  // of the echoes written, in order
    std::atomic<bool> stop_{false};
    std::atomic<size_t> echoed_{0}, acked_{0}, bad_{0}, stray_{0};
    std::thread reader_, writer_;
};

// Client threads; joined while the gateway's output is read, since a gateway blocked on a
// full console pipe would hold its clients up.
class Workers {
  public:
    template <class F>
    void run(F f) {
        threads_.emplace_back([this, f] {
            f();
            ++finished_;
        });
    }
    void join(Gateway& gw) {
        while (finished_ < threads_.size()) gw.pump(0.05);
        for (auto& t : threads_) t.join();
        threads_.clear();
        finished_ = 0;
    }
    ~Workers() {
        for (auto& t : threads_) t.join();
    }

  private:
    std::vector<std::thread> threads_;
    std::atomic<size_t> finished_{0};
};

// Polls while the board's last echoes come in, until a poll that began after the last of
// them had been taken in comes back empty.
void drainBoardPackets(Gateway& gw, EchoBoard* board) {
    std::atomic<bool> stop{false};
    std::atomic<double> emptySince{0};  // when the last poll that came back empty began
    Workers w;
    w.run([&] {
        Client c(gw.port);
        while (!stop && c.ok()) {
            const double began = nowSeconds();
            c.send(kPoll);
            const std::string status = statusOf(c.readResponse(20));
            if (status == k502) {
                emptySince = began;
            } else if (status != k200) {
                return;
            }
        }
    });
    if (board != nullptr) {
        EXPECT_TRUE(gw.until(60, [&] { return board->idle(); }));
    }
    const double idleAt = nowSeconds();
    EXPECT_TRUE(gw.until(30, [&] { return emptySince > idleAt; }));
    stop = true;
    w.join(gw);
}

// The state every case must return to: serving, nothing waiting, the pool whole, no
// descriptor left behind.
void expectSettled(Gateway& gw, EchoBoard* board = nullptr) {
    ASSERT_TRUE(gw.alive()) << gw.proc->err();
    EXPECT_TRUE(servesFile(gw.port));
    drainBoardPackets(gw, board);
    EXPECT_TRUE(gw.poolWhole(15)) << gw.tail();
    EXPECT_TRUE(gw.descriptorsBack(25)) << "before: " << gw.baseline << ", now:\n"
                                        << descriptorList(gw.proc->pid());
    EXPECT_TRUE(gw.alive()) << gw.proc->err();
}

// Once every client has gone and the gateway has written all it was given, the board holds
// every frame the trace shows written. A pseudo-terminal under heavy load can hold data back
// for seconds, so this waits for the counts rather than for a quiet spell.
bool boardHasAllWritten(Gateway& gw, EchoBoard& board, int connections = 0) {
    if (!gw.until(60, [&] { return gw.descriptors() == gw.baseline + connections; })) return false;
    const size_t mark = gw.proc->out().size();
    if (!gw.until(30, [&] { return lastCounts(gw.proc->out(), mark).send == 0; })) return false;
    return gw.until(60, [&] { return board.dataFrames() >= gw.traced('W'); });
}

// Problems seen by client threads, reported by the test at its end.
class Problems {
  public:
    void add(const std::string& what) {
        std::lock_guard<std::mutex> l(mu_);
        list_.push_back(what);
    }
    std::vector<std::string> list() {
        std::lock_guard<std::mutex> l(mu_);
        return list_;
    }

  private:
    std::mutex mu_;
    std::vector<std::string> list_;
};

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Response records of a poll answer as tags, checking each against what its sender made
// and that one sender's packets come in order within the answer.
bool parseAnswer(const std::string& body, std::vector<Tag>* tags, std::string* why) {
    std::map<u8, u32> next;
    for (size_t at = 0; at < body.size();) {
        const size_t n = static_cast<u8>(body[at]);
        if (at + 9 + n > body.size()) {
            *why = "record cut at " + std::to_string(at);
            return false;
        }
        const std::string to = body.substr(at + 1, 4), from = body.substr(at + 5, 4);
        Tag t;
        if (!tagOf(body.substr(at + 9, n), &t) || to != addressFor(t.id) ||
            from != addressFor(t.id)) {
            *why = "foreign record " + hex(body.substr(at, 9 + n));
            return false;
        }
        if (next.count(t.id) && t.seq < next[t.id]) {
            *why = "out of order within one answer";
            return false;
        }
        next[t.id] = t.seq + 1;
        tags->push_back(t);
        at += 9 + n;
    }
    return true;
}

// Per sender, the sequence numbers the board saw must be 0, 1, 2, ... `sent`-1 exactly.
void expectBoardSawInOrder(const std::vector<std::string>& payloads,
                           const std::map<u8, u32>& sent) {
    std::map<u8, std::vector<u32>> seen;
    for (const auto& p : payloads) {
        Tag t;
        ASSERT_TRUE(tagOf(p, &t)) << "the board got a packet nobody sent: " << hex(p);
        seen[t.id].push_back(t.seq);
    }
    for (const auto& s : sent) {
        const std::vector<u32>& got = seen[s.first];
        EXPECT_EQ(got.size(), s.second) << "sender " << int(s.first);
        for (u32 i = 0; i < got.size() && i < s.second; ++i) {
            if (got[i] != i) {
                ADD_FAILURE() << "sender " << int(s.first) << ": packet " << i << " arrived as "
                              << got[i];
                break;
            }
        }
    }
    for (const auto& s : seen) {
        EXPECT_TRUE(sent.count(s.first)) << "packets of unknown sender " << int(s.first);
    }
}

// ---- the soak's clients ----

struct Soak {
    unsigned short port;
    EchoBoard* board;
    Problems problems;
    std::atomic<bool> stopSending{false}, stopPolling{false}, pausePolling{false};
    std::mutex mu;
    std::map<u8, u32> sent;  // per sender: records confirmed taken (answered or ponged)
    std::vector<Tag> delivered;
    std::atomic<size_t> deliveredCount{0}, answers200{0}, answers502{0};
    std::atomic<size_t> offered{0};  // records handed to the gateway by all senders

    void confirm(u8 id, u32 count) {
        std::lock_guard<std::mutex> l(mu);
        sent[id] = count;
    }
    // Holds a batch of `k` back while too much is on its way to the board: a pseudo-terminal
    // on a loaded machine can stop delivering for seconds, and what overflows its 20 KB is
    // lost before the board, which would tell nothing about the gateway.
    bool mayOffer(u32 k) {
        while (!stopSending && offered + k > board->dataFrames() + 150) usleep(5000);
        if (stopSending) return false;
        offered += k;
        return true;
    }

    // POST "/s" bodies of 1 to 20 records, each sent in two pieces cut anywhere.
    void poster(u8 id) {
        confirm(id, 0);
        Client c(port);
        if (!c.ok()) return problems.add("poster could not connect");
        std::mt19937 rng(id);
        u32 seq = 0;
        while (!stopSending) {
            const u32 k = 1 + rng() % 20;
            if (!mayOffer(k)) break;
            std::string body;
            for (u32 i = 0; i < k; ++i) body += recordFor(id, seq + i, 5 + rng() % 36);
            const std::string req =
                "POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body;
            const size_t cut = 1 + rng() % (req.size() - 1);
            c.sendPieces({req.substr(0, cut), req.substr(cut)}, 2);
            const std::string r = c.readResponse(60);
            if (statusOf(r) != k200 || bodyOf(r) != "200 OK") {
                return problems.add("poster " + std::to_string(id) + " got '" + r + "'");
            }
            seq += k;
            confirm(id, seq);
        }
    }

    // A WebSocket stream of records cut into frames anywhere, records running across frame
    // ends; a ping after each batch, whose pong tells that the batch has been taken.
    void streamer(u8 id) {
        confirm(id, 0);
        Client c(port);
        if (!c.ok()) return problems.add("streamer could not connect");
        c.send(kUpgrade);
        if (c.readBytes(kSwitching.size(), 30) != kSwitching) {
            return problems.add("streamer " + std::to_string(id) + ": no handshake");
        }
        std::mt19937 rng(id);
        u32 seq = 0;
        while (!stopSending) {
            const u32 k = 1 + rng() % 20;
            if (!mayOffer(k)) break;
            std::string stream;
            for (u32 i = 0; i < k; ++i) stream += recordFor(id, seq + i, 5 + rng() % 36);
            std::string frames;
            for (size_t at = 0; at < stream.size();) {
                const size_t take = std::min<size_t>(stream.size() - at, 1 + rng() % 200);
                const std::string key = {char(rng()), char(rng()), char(rng()), char(rng())};
                const u8 op = at == 0 ? 0x02 : 0x00;
                const bool last = at + take == stream.size();
                frames += clientFrame(static_cast<u8>(op | (last ? 0x80 : 0)),
                                      stream.substr(at, take), key);
                at += take;
            }
            const std::string mark = {char(seq >> 24), char(seq >> 16), char(seq >> 8), char(seq)};
            c.send(frames + clientFrame(0x89, mark, "\x11\x22\x33\x44"));
            const std::string pong = c.readBytes(6, 60);
            if (pong != "\x8a\x04" + mark) {
                return problems.add("streamer " + std::to_string(id) + ": pong " + hex(pong));
            }
            seq += k;
            confirm(id, seq);
        }
    }

    void poller() {
        Client c(port);
        if (!c.ok()) return problems.add("poller could not connect");
        while (!stopPolling) {
            if (pausePolling) {
                usleep(20000);
                continue;
            }
            c.send(kPoll);
            const std::string r = c.readResponse(30);
            if (statusOf(r) == k502) {
                ++answers502;
                continue;
            }
            if (statusOf(r) != k200 ||
                headOf(r).find("Content-type: application/octet-stream\r\n") == std::string::npos) {
                return problems.add("poll answered '" + headOf(r) + "'");
            }
            std::vector<Tag> tags;
            std::string why;
            if (!parseAnswer(bodyOf(r), &tags, &why)) return problems.add(why);
            ++answers200;
            std::lock_guard<std::mutex> l(mu);
            delivered.insert(delivered.end(), tags.begin(), tags.end());
            deliveredCount = delivered.size();
        }
    }
};
}  // namespace

// Ten clients at once for 30 s, one per slot: six long polls, two POST senders and two
// WebSocket streams, through a board that echoes everything. Every packet reaches the board
// once, intact and in its sender's order; every echo reaches exactly one poll unless the pool
// rule (pool empty, 43 or more waiting) gave its buffer to a new record, which the count of
// traced receptions and collections must account for. For a few seconds in the middle the
// polls stop, so that received packets pile up while the senders keep the pool empty.
TEST(Load, TenClientsForThirtySecondsLoseNothing) {
    EchoBoard board;
    Gateway gw(board.path());
    board.follow(gw);
    ASSERT_TRUE(gw.start()) << gw.proc->out();

    Soak soak;
    soak.port = gw.port;
    soak.board = &board;
    Workers pollers, senders;
    for (int i = 0; i < 6; ++i) pollers.run([&] { soak.poller(); });
    senders.run([&] { soak.poster(1); });
    senders.run([&] { soak.poster(2); });
    senders.run([&] { soak.streamer(3); });
    senders.run([&] { soak.streamer(4); });

    const double start = nowSeconds();
    while (nowSeconds() - start < 30 && gw.alive()) {
        const double t = nowSeconds() - start;
        soak.pausePolling = t > 12 && t < 16;
        gw.pump(0.1);
    }
    soak.pausePolling = false;
    soak.stopSending = true;
    senders.join(gw);
    u32 total = 0;
    for (const auto& s : soak.sent) total += s.second;

    // Everything sent reaches the board and comes back, and the gateway takes every echo in;
    // then the polls collect until nothing waits and they have all that was traced collected.
    gw.until(60, [&] { return board.dataFrames() >= total && board.echoed() >= total; });
    gw.until(30, [&] { return gw.traced('R') >= total; });
    const size_t mark = gw.proc->out().size();
    gw.until(30, [&] {
        return lastCounts(gw.proc->out(), mark).rcvd == 0 && soak.deliveredCount == gw.traced('G');
    });
    soak.stopPolling = true;
    pollers.join(gw);
    gw.pump(0.5);

    EXPECT_TRUE(soak.problems.list().empty()) << joined(soak.problems.list());
    ASSERT_TRUE(gw.alive()) << gw.proc->err();
    EXPECT_GT(total, 100u) << "too little traffic to say anything";
    EXPECT_EQ(board.badFrames(), 0u);
    EXPECT_EQ(board.strayBytes(), 0u);
    expectBoardSawInOrder(board.payloads(), soak.sent);
    EXPECT_EQ(board.echoed(), total);

    std::set<Tag> once;
    for (const Tag& t : soak.delivered) {
        EXPECT_TRUE(once.insert(t).second)
            << "delivered twice: sender " << int(t.id) << " packet " << t.seq;
        EXPECT_TRUE(soak.sent.count(t.id) && t.seq < soak.sent[t.id]);
    }
    const size_t written = gw.traced('W'), received = gw.traced('R'), collected = gw.traced('G');
    const size_t dropped = total - once.size();
    EXPECT_EQ(written, total);
    EXPECT_EQ(received, total) << "every echo reaches the gateway's queue";
    EXPECT_EQ(collected, soak.delivered.size());
    EXPECT_EQ(received - collected, dropped) << "only the pool rule may lose a received packet";
    std::cout << "sent " << total << ", delivered " << once.size() << ", dropped by the pool rule "
              << dropped << ", polls " << soak.answers200 << " answered, " << soak.answers502
              << " empty\n";
    testing::Test::RecordProperty("dropped_by_pool_rule", static_cast<int>(dropped));

    expectSettled(gw, &board);
}

// Clients that leave half-way through a request head, a POST record or a WebSocket frame,
// each once with an orderly close and once with a reset: the complete records before the
// cut reach the board exactly once, the cut ones never, and nothing stays held.
TEST(Faults, ClientsVanishingMidRequestRecordOrFrameLeaveNothingBehind) {
    EchoBoard board;
    Gateway gw(board.path());
    board.follow(gw);
    ASSERT_TRUE(gw.start()) << gw.proc->out();
    const u8 id = 5;
    u32 seq = 0;
    auto waitBoard = [&](size_t n) {
        return gw.until(60, [&] { return board.dataFrames() >= n; });
    };
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        {  // inside a request head
            Client c(gw.port);
            c.send("GET /small.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nAcc");
            gw.pump(0.1);
            vanish(c, reset);
        }
        {  // inside a POST head that would carry records
            Client c(gw.port);
            c.send("POST /s HTTP/1.1\r\nContent-Le");
            gw.pump(0.1);
            vanish(c, reset);
        }
        {  // inside an upload's body: the file must not stay open
            Client c(gw.port);
            c.send("POST /upload.txt HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" +
                   std::string(100, 'u'));
            gw.pump(0.1);
            vanish(c, reset);
        }
        {  // inside a record: the one before it is sent, the cut one held until the end
            Client c(gw.port);
            const std::string whole = recordFor(id, seq, 20), cut = recordFor(id, seq + 1, 30);
            c.send("POST /s HTTP/1.1\r\nContent-Length: 200\r\n\r\n" + whole + cut.substr(0, 9));
            ASSERT_TRUE(waitBoard(seq + 1));
            ++seq;
            vanish(c, reset);
        }
        {  // inside a frame's payload, inside a record
            Client c(gw.port);
            c.send(kUpgrade);
            ASSERT_EQ(c.readBytes(kSwitching.size(), 20), kSwitching);
            const std::string payload = recordFor(id, seq, 12) + recordFor(id, seq + 1, 12);
            const std::string f = clientFrame(0x82, payload, "\x01\x02\x03\x04");
            c.send(f.substr(0, f.size() - 5));
            ASSERT_TRUE(waitBoard(seq + 1));
            ++seq;
            vanish(c, reset);
        }
        {  // inside a frame header
            Client c(gw.port);
            c.send(kUpgrade);
            ASSERT_EQ(c.readBytes(kSwitching.size(), 20), kSwitching);
            c.send(clientFrame(0x82, recordFor(id, seq, 8), "\x05\x06\x07\x08").substr(0, 3));
            gw.pump(0.1);
            vanish(c, reset);
        }
        {  // inside a ping, after a whole record
            Client c(gw.port);
            c.send(kUpgrade);
            ASSERT_EQ(c.readBytes(kSwitching.size(), 20), kSwitching);
            c.send(clientFrame(0x82, recordFor(id, seq, 8), "\x05\x06\x07\x08") +
                   clientFrame(0x89, "ping", "\x09\x0a\x0b\x0c").substr(0, 7));
            ASSERT_TRUE(waitBoard(seq + 1));
            ++seq;
            vanish(c, reset);
        }
    }
    EXPECT_TRUE(boardHasAllWritten(gw, board));  // a cut record that were sent would be there
    expectBoardSawInOrder(board.payloads(), {{id, seq}});
    EXPECT_EQ(board.badFrames() + board.strayBytes(), 0u);
    expectSettled(gw, &board);
}

// Senders that vanish while the pool is empty and their records wait for buffers: each one's
// packets reach the board in order and once, all of them after an orderly close and a prefix
// of them after a reset, and the record cut by the end of its connection never leaves.
// Afterwards the pool is whole.
TEST(Faults, SendersVanishingWhileThePoolIsEmptyLoseOnlyTheirTail) {
    EchoBoard board;
    Gateway gw(board.path());
    board.follow(gw);
    ASSERT_TRUE(gw.start()) << gw.proc->out();
    std::atomic<bool> stop{false};
    Workers poll;
    poll.run([&] {
        Client c(gw.port);
        while (!stop) {
            c.send(kPoll);
            c.readResponse(30);
        }
    });
    std::map<u8, u32> offered;
    std::set<u8> resets;  // a reset may discard what the gateway had not read yet
    u8 id = 20;
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<Client>> senders;
        for (int k = 0; k < 3; ++k, ++id) {
            std::string body;
            for (u32 i = 0; i < 35; ++i) body += recordFor(id, i, 30);
            senders.push_back(std::make_unique<Client>(gw.port));
            senders.back()->send(
                "POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size() + 500) +
                "\r\n\r\n" + body + recordFor(id, 35, 30).substr(0, 20));
            offered[id] = 35;
        }
        gw.pump(0.3);
        for (size_t k = 0; k < senders.size(); ++k) {
            const bool reset = (round + k) % 2 == 1;
            if (reset) resets.insert(u8(id - senders.size() + k));
            vanish(*senders[k], reset);
        }
    }
    // Their connections end once what they left behind has been taken.
    EXPECT_TRUE(boardHasAllWritten(gw, board, 1));
    stop = true;
    poll.join(gw);

    std::map<u8, std::vector<u32>> seen;
    for (const auto& p : board.payloads()) {
        Tag t;
        ASSERT_TRUE(tagOf(p, &t)) << hex(p);
        seen[t.id].push_back(t.seq);
    }
    for (const auto& s : seen) EXPECT_TRUE(offered.count(s.first)) << int(s.first);
    for (const auto& o : offered) {
        const std::vector<u32>& got = seen[o.first];
        if (resets.count(o.first)) {
            EXPECT_LE(got.size(), o.second) << "sender " << int(o.first);
        } else {
            EXPECT_EQ(got.size(), o.second) << "sender " << int(o.first);
        }
        for (u32 i = 0; i < got.size(); ++i) {
            if (got[i] != i) {
                ADD_FAILURE() << "sender " << int(o.first) << ": packet " << i << " arrived as "
                              << got[i];
                break;
            }
        }
    }
    EXPECT_GT(board.dataFrames(), 0u);
    EXPECT_EQ(board.badFrames() + board.strayBytes(), 0u);
    expectSettled(gw, &board);
}

// One client posting thousands of records takes no buffer the reader needs: every frame the
// board sends meanwhile, at most as fast as the records leave, is read at once, while most
// of the records still wait for the line.
TEST(Faults, PostOfThousandsOfRecordsLeavesTheReaderItsBuffers) {
    PtyBoard board;
    Gateway gw(board.path());
    ASSERT_TRUE(gw.start()) << gw.proc->out();
    std::atomic<bool> stop{false};
    std::thread line([&] {  // the board takes what the gateway writes
        std::vector<u8> taken;
        while (!stop) {
            taken.clear();
            board.receive(taken, 1 << 20, 0.05);
        }
    });
    std::string body;
    for (u32 i = 0; i < 3000; ++i) body += recordFor(40, i, 8);
    Client sender(gw.port);
    sender.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                body);
    gw.pump(1.0);  // the records hold every buffer they may take
    const size_t before = gw.traced('R');
    const size_t frames = 200;
    for (size_t i = 0; i < frames; ++i) {  // 80 a second; the records leave at about 110
        board.send(makeFrame(8, 0x60));
        gw.pump(0.0125);
    }
    EXPECT_TRUE(gw.until(1.5, [&] { return gw.traced('R') - before == frames; }))
        << gw.traced('R') - before << " of " << frames << " frames read";
    EXPECT_LT(gw.traced('W'), 1500u) << "the records were still going out";
    sender.close();
    stop = true;
    line.join();
}

// Clients that leave while their answer is being written: a large download cut after its
// first bytes, a poll whose client has gone before the packets arrive, and a poll answered
// with many packets to a client that has already reset. The buffers all come back.
TEST(Faults, ClientsVanishingMidAnswerLeaveNothingBehind) {
    EchoBoard board;
    Gateway gw(board.path());
    board.follow(gw);
    {
        std::ofstream big(gw.root + "/big.bin", std::ios::binary);
        big.seekp((64 << 20) - 1);  // sparse: larger than any socket buffer, costs no disk
        big.put('\0');
    }
    ASSERT_TRUE(gw.start()) << gw.proc->out();
    const u8 id = 6;
    u32 seq = 0;
    auto post = [&](int n) {
        std::string body;
        for (int i = 0; i < n; ++i) body += recordFor(id, seq++, 40);
        Client c(gw.port);
        c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
        return bodyOf(c.readResponse(30)) == "200 OK";
    };
    auto waitEchoed = [&](size_t n) { return gw.until(60, [&] { return board.echoed() >= n; }); };
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        {  // a download cut after its first bytes
            Client c(gw.port);
            c.send("GET /big.bin HTTP/1.1\r\n\r\n");
            EXPECT_EQ(c.readBytes(65536, 20).size(), 65536u);
            vanish(c, reset);
        }
        {  // a poll whose client has gone before anything arrives
            Client c(gw.port);
            c.send(kPoll);
            gw.pump(0.2);
            vanish(c, reset);
            ASSERT_TRUE(post(10));
            ASSERT_TRUE(waitEchoed(seq));
            gw.pump(2.5);  // the abandoned poll takes them, or gives up, meanwhile
        }
        {  // many packets waiting, written to a client that has already gone
            ASSERT_TRUE(post(40));
            ASSERT_TRUE(waitEchoed(seq));
            gw.pump(0.3);
            Client c(gw.port);
            c.send(kPoll);
            vanish(c, reset);
        }
    }
    expectSettled(gw, &board);
}

// A client that asks for a large file and never reads holds its own slot and the file, and
// nothing else: others are served meanwhile. Once it closes, both are released. Then a poll
// that never reads an answer of many packets: once it closes, every buffer comes back.
TEST(Faults, ClientsThatNeverReadHoldOnlyTheirOwnAnswer) {
    EchoBoard board;
    Gateway gw(board.path());
    board.follow(gw);
    {
        std::ofstream big(gw.root + "/big.bin", std::ios::binary);
        big.seekp((64 << 20) - 1);
        big.put('\0');
    }
    ASSERT_TRUE(gw.start()) << gw.proc->out();
    int fd = connectWithin(gw.port, 10, 2048);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAllTo(fd, "GET /big.bin HTTP/1.1\r\n\r\n"));
    // The file stays open while the answer waits for a reader that never comes.
    const std::string big = gw.root + "/big.bin";
    EXPECT_TRUE(gw.until(
        20, [&] { return descriptorList(gw.proc->pid()).find(big) != std::string::npos; }));
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(servesFile(gw.port));
    {
        Client c(gw.port);
        c.send("POST /s HTTP/1.1\r\nContent-Length: 25\r\n\r\n" + recordFor(7, 0, 20));
        EXPECT_EQ(bodyOf(c.readResponse(20)), "200 OK");
    }
    gw.pump(2.0);
    EXPECT_NE(descriptorList(gw.proc->pid()).find(big), std::string::npos)
        << "the answer is still held";
    close(fd);  // unread data: the close resets the connection
    drainBoardPackets(gw, &board);
    ASSERT_TRUE(gw.descriptorsBack(25)) << descriptorList(gw.proc->pid());

    // 60 packets wait for a poll whose client never reads.
    std::string body;
    for (u32 i = 1; i <= 60; ++i) body += recordFor(7, i, 40);
    {
        Client c(gw.port);
        c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
        EXPECT_EQ(bodyOf(c.readResponse(30)), "200 OK");
    }
    ASSERT_TRUE(gw.until(60, [&] { return gw.traced('R') >= 61; })) << gw.traced('R');
    gw.pump(0.5);
    fd = connectWithin(gw.port, 10, 2048);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAllTo(fd, kPoll));
    gw.pump(2.0);
    EXPECT_TRUE(servesFile(gw.port));
    close(fd);
    expectSettled(gw, &board);
}

// With all ten slots held by connections that were answered and wait for their next request,
// an eleventh and a twelfth client take the slots of the two idle longest at once; those two
// are closed, and the other eight keep being served.
TEST(Faults, EleventhAndTwelfthClientsTakeTheSlotsIdleLongest) {
    EchoBoard board;
    Gateway gw(board.path());
    board.follow(gw);
    ASSERT_TRUE(gw.start()) << gw.proc->out();
    std::vector<std::unique_ptr<Client>> ten;
    for (int i = 0; i < 10; ++i) {
        ten.push_back(std::make_unique<Client>(gw.port));
        ten.back()->send("GET /small.txt HTTP/1.1\r\n\r\n");
        ASSERT_EQ(bodyOf(ten.back()->readResponse(20)), kSmall) << "client " << i;
        gw.pump(0.01);  // idle since moments apart: the first the longest
    }
    std::vector<std::unique_ptr<Client>> late;  // kept open: each holds the slot it took
    for (const char* which : {"eleventh", "twelfth"}) {
        const double start = nowSeconds();
        late.push_back(std::make_unique<Client>(gw.port));
        Client& c = *late.back();
        c.send("GET /small.txt HTTP/1.1\r\n\r\n");
        std::string answer;
        Workers w;
        w.run([&] { answer = c.readResponse(20); });
        w.join(gw);
        EXPECT_EQ(bodyOf(answer), kSmall) << which;
        EXPECT_LT(nowSeconds() - start, 1.5) << which;
    }
    EXPECT_TRUE(ten[0]->waitClosed(2));
    EXPECT_TRUE(ten[1]->waitClosed(2));
    for (size_t i = 2; i < ten.size(); ++i) {
        ten[i]->send("GET /small.txt HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bodyOf(ten[i]->readResponse(20)), kSmall) << "client " << i;
    }
    ten.clear();
    late.clear();
    expectSettled(gw, &board);
}

// A hundred clients connect at once, half of them for a file and half with a record for the
// board. Each is either answered exactly or closed unanswered for want of a slot; the board
// gets exactly the records that were answered "200 OK".
TEST(Faults, BurstOfAHundredConnections) {
    EchoBoard board;
    Gateway gw(board.path());
    board.follow(gw);
    ASSERT_TRUE(gw.start()) << gw.proc->out();
    const u8 id = 8;
    std::atomic<int> served{0}, refused{0}, unconnected{0};
    std::mutex mu;
    std::map<u8, u32> answered;
    std::set<u32> posted;
    Problems problems;
    Workers w;
    for (u32 i = 0; i < 100; ++i) {
        w.run([&, i] {
            const int fd = connectWithin(gw.port, 30);
            if (fd < 0) {
                ++unconnected;
                return;
            }
            const bool isPost = i % 2 == 1;
            const std::string rec = recordFor(id, i, 10);
            sendAllTo(fd, isPost ? "POST /s HTTP/1.1\r\nContent-Length: " +
                                       std::to_string(rec.size()) + "\r\n\r\n" + rec
                                 : "GET /small.txt HTTP/1.1\r\n\r\n");
            bool closed = false;
            const std::string r = readResponseFrom(fd, 40, &closed);
            close(fd);
            if (r.empty() && closed) {
                ++refused;
                return;
            }
            if (statusOf(r) != k200 || bodyOf(r) != (isPost ? "200 OK" : kSmall)) {
                return problems.add("client " + std::to_string(i) + " got '" + r + "'");
            }
            ++served;
            if (isPost) {
                std::lock_guard<std::mutex> l(mu);
                posted.insert(i);
            }
        });
    }
    w.join(gw);
    EXPECT_TRUE(problems.list().empty()) << joined(problems.list());
    EXPECT_EQ(served + refused + unconnected, 100);
    EXPECT_GE(served, 10) << "at least the ten slots' worth";
    EXPECT_EQ(size_t(refused), occurrences(gw.proc->err(), "failed select session"));
    std::cout << served << " served, " << refused << " closed unanswered, " << unconnected
              << " not connected\n";

    EXPECT_TRUE(boardHasAllWritten(gw, board));
    std::set<u32> got;
    for (const auto& p : board.payloads()) {
        Tag t;
        ASSERT_TRUE(tagOf(p, &t));
        EXPECT_TRUE(got.insert(t.seq).second) << "twice: " << t.seq;
    }
    EXPECT_EQ(got, posted);
    expectSettled(gw, &board);
}

// The serial device goes away (the board's end of the pseudo-terminal closes) while records
// flow: the gateway says so once, closes the device, keeps answering, drops what it cannot
// write, and stays whole.
TEST(Faults, SerialDeviceThatDisappearsLeavesTheGatewayServing) {
    EchoBoard board;
    Gateway gw(board.path());
    board.follow(gw);
    ASSERT_TRUE(gw.start()) << gw.proc->out();
    std::atomic<bool> stop{false}, unplugged{false};
    std::atomic<int> answered{0};
    Problems problems;
    Workers w;
    w.run([&] {
        Client c(gw.port);
        for (u32 seq = 0; !stop; seq += 5) {
            // No more on the line than it holds, should it be slow to deliver.
            while (!stop && !unplugged && seq > board.dataFrames() + 150) usleep(5000);
            std::string body;
            for (u32 i = 0; i < 5; ++i) body += recordFor(9, seq + i, 30);
            c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
            // Once the device is gone, POST says so: no record is taken for a missing board.
            const std::string r = c.readResponse(30);
            const bool refused = unplugged && statusOf(r) == "HTTP/1.1 503 Service Unavailable";
            if (bodyOf(r) != "200 OK" && !refused) return problems.add("POST unanswered");
            ++answered;
        }
    });
    w.run([&] {
        Client c(gw.port);
        while (!stop) {
            c.send(kPoll);
            const std::string s = statusOf(c.readResponse(30));
            if (s != k200 && s != k502) return problems.add("poll answered '" + s + "'");
        }
    });
    EXPECT_TRUE(gw.until(30, [&] { return board.dataFrames() >= 20; })) << "traffic flows";
    unplugged = true;
    board.unplug();
    const std::string lost = "Board link lost: " + board.path() + " (";
    EXPECT_TRUE(gw.until(10, [&] { return gw.proc->out().find(lost) != std::string::npos; }))
        << gw.tail();
    const int answeredBefore = answered;
    EXPECT_TRUE(gw.until(30, [&] { return answered > answeredBefore + 2; }))
        << "POST is still answered after the device went";
    stop = true;
    w.join(gw);
    EXPECT_TRUE(problems.list().empty()) << joined(problems.list());
    EXPECT_EQ(board.badFrames() + board.strayBytes(), 0u);
    EXPECT_EQ(occurrences(gw.proc->out(), "Board link lost: "), 1u);
    // The lost device is closed, not kept, and so is the reader's own reference to it, which
    // it holds while it waits for bytes.
    gw.baseline -= 2;
    expectSettled(gw);
}

namespace {
// The gateway on a loopback board server that has accepted it and seen some records.
struct NetBoard {
    LoopbackServer server;
    std::unique_ptr<Gateway> gw;

    void start() {
        gw = std::make_unique<Gateway>("127.0.0.1:" + std::to_string(server.port()));
        ASSERT_TRUE(gw->start("Board connected")) << gw->proc->out();
        ASSERT_TRUE(server.accept(10));
        Client c(gw->port);
        std::string body;
        for (u32 i = 0; i < 5; ++i) body += recordFor(10, i, 20);
        c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
        ASSERT_EQ(bodyOf(c.readResponse(20)), "200 OK");
        std::vector<u8> got;
        for (double end = nowSeconds() + 10; got.size() < 5 * 36 && nowSeconds() < end;) {
            server.receive(got, 5 * 36, 0.05);
            gw->pump(0.01);
        }
        ASSERT_GE(got.size(), 5u * 36) << "the five records reach the board server";
    }
};
}  // namespace

// A board server that closes its end: the gateway cannot go on without it, and ends with
// status 1 as soon as its receive meets the end of stream.
TEST(Faults, BoardServerThatClosesEndsTheGatewayWithStatus1) {
    NetBoard nb;
    ASSERT_NO_FATAL_FAILURE(nb.start());
    Client poller(nb.gw->port);
    poller.send(kPoll);
    nb.server.drop(false);
    EXPECT_EQ(nb.gw->proc->waitExit(30), 1);
    EXPECT_NE(nb.gw->proc->err().find("Socket recv error"), std::string::npos)
        << nb.gw->proc->err();
}

// A board server that resets the connection: the same end, status 1, from whichever side of
// the link meets the reset first.
TEST(Faults, BoardServerThatResetsEndsTheGatewayWithStatus1) {
    NetBoard nb;
    ASSERT_NO_FATAL_FAILURE(nb.start());
    nb.server.drop(true);
    EXPECT_EQ(nb.gw->proc->waitExit(30), 1);
    const std::string& err = nb.gw->proc->err();
    EXPECT_TRUE(err.find("Socket recv error") != std::string::npos ||
                err.find("Socket send error") != std::string::npos)
        << err;
}

// A board server that stays connected but never says or reads anything: the gateway goes on
// serving, polls come back empty, and nothing is held.
TEST(Faults, SilentBoardServerLeavesTheGatewayServing) {
    NetBoard nb;
    ASSERT_NO_FATAL_FAILURE(nb.start());
    Gateway& gw = *nb.gw;
    for (int i = 0; i < 3; ++i) {
        Client c(gw.port);
        std::string body;
        for (u32 k = 0; k < 30; ++k) body += recordFor(11, i * 30 + k, 40);
        c.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
               body);
        EXPECT_EQ(bodyOf(c.readResponse(20)), "200 OK");
    }
    {
        Client c(gw.port);
        c.send(kPoll);
        EXPECT_EQ(statusOf(c.readResponse(20)), k502);
    }
    gw.pump(2.0);
    expectSettled(gw);
}
