// boardsim: plays the board on the other end of quillgate's board link, so the gateway and
// its web clients can run without hardware. It checks every frame the gateway sends, echoes
// data packets, sends its own heartbeat and, on request, telemetry (a text packet and one of
// binary values) or frames from a log.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frames.h"
#include "loopback.h"
#include "link.h"

namespace {

volatile sig_atomic_t stopRequested = 0;
void onStopSignal(int) { stopRequested = 1; }

// Telemetry travels from this board's telemetry unit to the gateway's box.
Address address(u8 box, u8 module, u8 command, u8 protocol) {
    Address a;
    a.box = box;
    a.module = module;
    a.command = command;
    a.protocol = protocol;
    return a;
}
const Address kTelemetryFrom = address(0x01, 0x01, 0x74, 0x01);
const Address kTelemetryTo = address(THIS_BOX, THIS_MODULE, 0x74, 0x01);
// The binary values come from a sensor unit of its own (board.example.toml names them).
const Address kValuesFrom = address(0x01, 0x02, 0x10, 0x05);
const Address kValuesTo = address(THIS_BOX, THIS_MODULE, 0x10, 0x05);

struct Options {
    bool pty = true;
    int listenPort = -1;
    double telemetryHz = 0;
    std::string replayFile;
    double speed = 1;
    bool quiet = false;
};

void usage(FILE* to) {
    fprintf(to,
            "usage: boardsim [--pty | --listen PORT] [--telemetry HZ] [--replay FILE [--speed X]]"
            " [--quiet]\n"
            "  --pty            open a pseudo-terminal and print its path (the default);\n"
            "                   start quillgate with that path\n"
            "  --listen PORT    be a board server on 127.0.0.1:PORT (0: any free port);\n"
            "                   start quillgate with 127.0.0.1:PORT\n"
            "  --telemetry HZ   send HZ times a second a text telemetry packet from 01.01.74.01\n"
            "                   and a packet of binary values from 01.02.10.05 (temperature,\n"
            "                   voltage, counter: board.example.toml describes them)\n"
            "  --replay FILE    send the frames of the \"R\" lines of a saved quillgate console\n"
            "                   log, or the packets of a console capture's replay file (first\n"
            "                   line \"# quillgate replay 1\"), with their original spacing\n"
            "                   (X times faster with --speed)\n"
            "  --quiet          no line per frame, only the summary\n"
            "  -h, --help       this text\n");
}

// What the command line asks for.
enum Parsed {
    RUN,      // the options are in `o`
    HELP,     // -h or --help
    UNKNOWN,  // an option boardsim does not have, in `unknown`
    WRONG,    // a value that does not fit its option, or one missing
};

Parsed parseOptions(int argc, char** argv, Options& o, const char*& unknown) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "-h" || a == "--help") return HELP;
        if (a == "--pty") {
            o.pty = true;
            o.listenPort = -1;
        } else if (a == "--listen" && hasValue) {
            char* end;
            const long port = strtol(argv[++i], &end, 10);
            if (*end || port < 0 || port > 65535) return WRONG;
            o.pty = false;
            o.listenPort = static_cast<int>(port);
        } else if (a == "--telemetry" && hasValue) {
            char* end;
            o.telemetryHz = strtod(argv[++i], &end);
            if (*end || !(o.telemetryHz >= 0 && o.telemetryHz <= 100)) return WRONG;
        } else if (a == "--replay" && hasValue) {
            o.replayFile = argv[++i];
        } else if (a == "--speed" && hasValue) {
            char* end;
            o.speed = strtod(argv[++i], &end);
            if (*end || !(o.speed > 0)) return WRONG;
        } else if (a == "--quiet") {
            o.quiet = true;
        } else if (a == "--listen" || a == "--telemetry" || a == "--replay" || a == "--speed") {
            return WRONG;  // its value is missing
        } else {
            unknown = argv[i];
            return UNKNOWN;
        }
    }
    return RUN;
}

// Wall-clock minutes, seconds and hundredths, as the gateway stamps its trace.
std::string stamp() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    tm lt;
    localtime_r(&now.tv_sec, &lt);
    char s[16];
    snprintf(s, sizeof s, "%02d:%02d.%02d", lt.tm_min, lt.tm_sec,
             static_cast<int>(now.tv_nsec / 10000000));
    return s;
}

std::string hexBytes(const u8* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(b, sizeof b, i ? " %02x" : "%02x", p[i]);
        s += b;
    }
    return s;
}

std::string addressText(const Address& a) {
    char s[16];
    snprintf(s, sizeof s, "%02x.%02x.%02x.%02x", a.box, a.module, a.command, a.protocol);
    return s;
}

class Board {
  public:
    explicit Board(const Options& o) : opt_(o) {}
    int run();

  private:
    bool openLink();
    void acceptGateway();
    void dropGateway(const char* why);
    void readLink(double now);
    void onFrame(const ScannedFrame& f);
    void timers(double now);
    void queuePacket(const Address& to, const Address& from, const u8* payload, u8 length,
                     u64& counter);
    void queueTelemetry(double now);
    double noise();
    void writeLink();
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void summary();

    Options opt_;
    FrameScanner scanner_;
    int master_ = -1, slave_ = -1;  // pseudo-terminal pair
    int listen_ = -1;               // board-server socket
    int link_ = -1;                 // where the gateway's frames come from and ours go
    bool heard_ = false;            // the gateway has sent a good frame on this link
    double start_ = 0, nextBeat_ = 0, nextTelemetry_ = 0;
    bool beatQueued_ = false;  // heartBeat is in the send queue: it may be there only once
    std::string out_;          // bytes of the frame being written
    std::vector<LoggedFrame> replay_;
    std::vector<double> replayDue_;  // seconds after the replay's start
    size_t replayNext_ = 0;
    double replayStart_ = -1;
    u64 telemetrySeq_ = 0;
    u32 valuesSeq_ = 0;
    u32 noiseState_ = 0x2545f491;  // a fixed seed: every run draws the same noise

    u64 echoes_ = 0, beats_ = 0, telemetry_ = 0, replayed_ = 0, values_ = 0, dropped_ = 0;
    u64 sentFrames_ = 0, sentBytes_ = 0;
};

void Board::line(const char* fmt, ...) {
    if (opt_.quiet) return;
    va_list ap;
    va_start(ap, fmt);
    char text[1200];
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("%s %s\n", stamp().c_str(), text);
}

bool Board::openLink() {
    if (opt_.pty) {
        termios raw{};
        cfmakeraw(&raw);
        char name[128];
        if (openpty(&master_, &slave_, name, &raw, nullptr) != 0) {
            perror("openpty");
            return false;
        }
        // The slave stays open here too, so the pseudo-terminal outlives a gateway that
        // closes it; the gateway flushes what piled up when it opens the device.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        link_ = master_;
        printf("pty %s\n", name);
        printf("start the gateway with: quillgate %s 8082 w\n", name);
        return true;
    }
    u16 bound = 0;
    listen_ = listenOnLoopback(static_cast<u16>(opt_.listenPort), 4, bound);
    if (listen_ < 0) {
        perror("board server");
        return false;
    }
    printf("listening 127.0.0.1:%u\n", bound);
    printf("start the gateway with: quillgate 127.0.0.1:%u 8082 w\n", bound);
    return true;
}

void Board::acceptGateway() {
    const int s = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s < 0) return;
    if (link_ >= 0) {  // the board has one link; a second gateway is turned away
        close(s);
        line("second connection refused");
        return;
    }
    const int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link_ = s;
    heard_ = false;
    line("gateway connected");
}

void Board::dropGateway(const char* why) {
    line("gateway gone (%s)", why);
    close(link_);
    link_ = -1;
    heard_ = false;
    scanner_.reset();
    out_.clear();
    for (BufHeader* b; (b = pool.toBoardQueue.getBuf()) != nullptr;) {
        if (b != heartBeat) pool.freeQueue.putBuf(b);
    }
    beatQueued_ = false;
}

void Board::readLink(double now) {
    const FrameScanner::Sink sink = [this](const ScannedFrame& f) { onFrame(f); };
    u8 b[4096];
    for (;;) {
        const ssize_t n = read(link_, b, sizeof b);
        if (n > 0) {
            scanner_.feed(b, static_cast<size_t>(n), now, sink);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        if (!opt_.pty) dropGateway(n == 0 ? "closed" : strerror(errno));
        break;
    }
    scanner_.poll(now, sink);
}

void Board::onFrame(const ScannedFrame& f) {
    const BufHeader* h = f.header();
    if (f.verdict == ScannedFrame::Cut) {
        line("rx BAD cut after %u bytes: %s", f.size, hexBytes(f.bytes(), f.size).c_str());
        return;
    }
    const std::string where = "to " + addressText(h->to) + " from " + addressText(h->from);
    if (f.verdict == ScannedFrame::BadCrc) {
        line("rx BAD crc %08x, expected %08x, len %u %s: %s", f.crcGot, f.crcWant, h->length,
             where.c_str(), hexBytes(f.bytes(), f.size).c_str());
        return;
    }
    if (!heard_) {
        heard_ = true;
        line("gateway heard");
    }
    if (h->length == 0) {
        line("rx heartbeat %s", where.c_str());
        return;
    }
    line("rx len %u %s: %s", h->length, where.c_str(), hexBytes(f.payload(), h->length).c_str());
    if (opt_.replayFile.empty()) queuePacket(h->from, h->to, f.payload(), h->length, echoes_);
}

void Board::queuePacket(const Address& to, const Address& from, const u8* payload, u8 length,
                        u64& counter) {
    BufHeader* b = pool.freeQueue.getBuf();
    if (b == nullptr) {  // the gateway has not taken what is queued already
        ++dropped_;
        return;
    }
    b->content = BOOT_CONTENT_FREE;
    b->length = length;
    b->to = to;
    b->from = from;
    memcpy(PACKET_START_8(b), payload, length);
    sealAndQueue(b);
    ++counter;
}

void Board::timers(double now) {
    // Nothing is sent before the gateway is there to read it: a pseudo-terminal would
    // only pile the frames up until the gateway flushes them away on opening.
    const bool up = opt_.pty ? heard_ : link_ >= 0;
    if (!up) {
        nextBeat_ = nextTelemetry_ = now;
        return;
    }
    if (now >= nextBeat_) {
        nextBeat_ += 1.0;
        if (nextBeat_ < now) nextBeat_ = now + 1.0;
        if (!beatQueued_) {
            beatQueued_ = true;
            sealAndQueue(heartBeat);
            ++beats_;
        }
    }
    if (opt_.telemetryHz > 0 && now >= nextTelemetry_) {
        nextTelemetry_ += 1.0 / opt_.telemetryHz;
        if (nextTelemetry_ < now) nextTelemetry_ = now + 1.0 / opt_.telemetryHz;
        queueTelemetry(now);
    }
    // A replay starts once the gateway has spoken, so that its first frames are not lost
    // while it still sets up the link.
    if (replayNext_ < replay_.size() && heard_ && out_.empty()) {
        if (replayStart_ < 0) {
            replayStart_ = now;
            line("replay of %zu frames starts", replay_.size());
        }
        // Every frame due goes out in this turn: a capture holds packets that arrived together.
        while (replayNext_ < replay_.size() &&
               now - replayStart_ >= replayDue_[replayNext_] / opt_.speed) {
            const LoggedFrame& f = replay_[replayNext_];
            out_.append(f.bytes.begin(), f.bytes.end());
            line("tx replay of line %d%s: %s", f.line, f.cut ? " (short)" : "",
                 hexBytes(f.bytes.data(), f.bytes.size()).c_str());
            ++replayed_;
            ++sentFrames_;
            if (++replayNext_ == replay_.size()) line("replay done");
        }
    }
}

// Both telemetry packets of one tick: the text one, then the values.
void Board::queueTelemetry(double now) {
    char text[64];
    const int n = snprintf(text, sizeof text, "tick %llu up %.1fs rx %llu",
                           static_cast<unsigned long long>(++telemetrySeq_), now - start_,
                           static_cast<unsigned long long>(scanner_.good));
    queuePacket(kTelemetryTo, kTelemetryFrom, reinterpret_cast<u8*>(text), static_cast<u8>(n),
                telemetry_);
    u8 values[kValuesBytes];
    valuesPayload(demoCentiCelsius(now - start_, noise()), demoMillivolts(now - start_, noise()),
                  ++valuesSeq_, values);
    queuePacket(kValuesTo, kValuesFrom, values, kValuesBytes, values_);
}

// From -1 to 1, evenly: a xorshift generator, so that the demo's values look measured.
double Board::noise() {
    noiseState_ ^= noiseState_ << 13;
    noiseState_ ^= noiseState_ >> 17;
    noiseState_ ^= noiseState_ << 5;
    return noiseState_ / 2147483647.5 - 1;
}

void Board::writeLink() {
    for (;;) {
        if (out_.empty()) {
            BufHeader* b = pool.toBoardQueue.getBuf();
            if (b == nullptr) return;
            const u16 size = frameSize(b->length);
            out_.assign(reinterpret_cast<const char*>(PACKET_FRAME_8(b)), size);
            if (b == heartBeat) {
                beatQueued_ = false;
                line("tx heartbeat");
            } else {
                line("tx len %u to %s from %s: %s", b->length, addressText(b->to).c_str(),
                     addressText(b->from).c_str(), hexBytes(PACKET_START_8(b), b->length).c_str());
                pool.freeQueue.putBuf(b);
            }
            ++sentFrames_;
        }
        const ssize_t n = write(link_, out_.data(), out_.size());
        if (n <= 0) return;  // full for now; poll tells when it drains
        sentBytes_ += static_cast<u64>(n);
        out_.erase(0, static_cast<size_t>(n));
        if (!out_.empty()) return;
    }
}

void Board::summary() {
    printf(
        "summary: received %llu frames (good %llu, bad %llu), %llu bytes, %llu bytes skipped; "
        "sent %llu frames (echo %llu, heartbeat %llu, telemetry %llu, replay %llu, values %llu), "
        "%llu bytes, %llu dropped\n",
        static_cast<unsigned long long>(scanner_.good + scanner_.bad),
        static_cast<unsigned long long>(scanner_.good),
        static_cast<unsigned long long>(scanner_.bad),
        static_cast<unsigned long long>(scanner_.bytes),
        static_cast<unsigned long long>(scanner_.skipped),
        static_cast<unsigned long long>(sentFrames_), static_cast<unsigned long long>(echoes_),
        static_cast<unsigned long long>(beats_), static_cast<unsigned long long>(telemetry_),
        static_cast<unsigned long long>(replayed_), static_cast<unsigned long long>(values_),
        static_cast<unsigned long long>(sentBytes_), static_cast<unsigned long long>(dropped_));
}

int Board::run() {
    crc32_init();  // a capture's frames are sealed as the file is read
    if (!opt_.replayFile.empty()) {
        std::ifstream in(opt_.replayFile);
        if (!in) {
            fprintf(stderr, "cannot read %s\n", opt_.replayFile.c_str());
            return 1;
        }
        if (isReplayFile(in)) {
            std::string error;
            if (!readReplayFile(in, replay_, error)) {
                fprintf(stderr, "%s %s\n", opt_.replayFile.c_str(), error.c_str());
                return 1;
            }
            // A capture's times count from its first packet already.
            for (const LoggedFrame& f : replay_) replayDue_.push_back(f.stamp - replay_[0].stamp);
        } else {
            replay_ = readTraceLog(in);
            // Each frame's due time counted from the first one, following the log's stamps.
            double at = 0;
            for (size_t i = 0; i < replay_.size(); ++i) {
                if (i > 0) at += stampGap(replay_[i - 1].stamp, replay_[i].stamp);
                replayDue_.push_back(at);
            }
        }
        printf("replay: %zu frames from %s\n", replay_.size(), opt_.replayFile.c_str());
    }
    if (!openLink()) return 1;

    pool.fill();
    start_ = nowSeconds();
    while (!stopRequested) {
        pollfd p[2];
        int n = 0;
        if (link_ >= 0)
            p[n++] = {link_, static_cast<short>(POLLIN | (out_.empty() ? 0 : POLLOUT)), 0};
        if (listen_ >= 0) p[n++] = {listen_, POLLIN, 0};
        // Short waits keep the timers, the stall check and the replay spacing fine-grained.
        if (poll(p, static_cast<nfds_t>(n), 5) < 0 && errno != EINTR) break;
        const double now = nowSeconds();
        if (listen_ >= 0 && n > 0 && (p[n - 1].revents & POLLIN)) acceptGateway();
        if (link_ >= 0) readLink(now);
        if (link_ >= 0) timers(now);
        if (link_ >= 0) writeLink();
    }
    summary();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const char* unknown = "";
    switch (parseOptions(argc, argv, o, unknown)) {
        case RUN:
            break;
        case HELP:
            usage(stdout);
            return 0;
        case UNKNOWN:
            fprintf(stderr, "boardsim: unknown option %s\nTry 'boardsim --help' for the options.\n",
                    unknown);
            return 2;
        case WRONG:
            usage(stderr);
            return 2;
    }
    setvbuf(stdout, nullptr, _IOLBF, 0);  // each line reaches a log or pipe as it happens
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    Board board(o);
    return board.run();
}
