/*
 * Formats table cells, condenses samples into percentiles, reads CPU time from /proc and runs the
 * servers under measurement. A Gateway runs its program on a pseudo-terminal whose other end a
 * BoardTap reads on a thread of its own, cutting the bytes into timed frames that callers fetch or
 * wait for under one mutex. Nginx runs from a configuration written into a TempDir. Both servers
 * record in ready_ whether they came up, and their destructors depend on the order in which
 * threads and processes are stopped.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

std::string format(const char* f, ...) {
    char b[512];
    va_list ap;
    va_start(ap, f);
    vsnprintf(b, sizeof b, f, ap);
    va_end(ap);
    return b;
}

std::string verdict(double ratio, bool met, int decimals) {
    return format("%.*f (%s)", decimals, ratio, met ? "met" : "missed");
}

void progress(const char* what) { fprintf(stderr, "bench: %s\n", what); }

Percentiles percentiles(std::vector<double> s) {
    Percentiles p;
    p.n = s.size();
    if (s.empty()) return p;
    std::sort(s.begin(), s.end());
    const auto at = [&](double q) {
        // Nearest rank, counted from 1 and turned into an index. Of 10 sorted samples, 0.50 gives
        // rank 5, which is s[4], and 0.99 gives ceil(9.9) = 10, which is s[9].
        size_t i = static_cast<size_t>(std::ceil(q * s.size()));
        return s[std::min(s.size() - 1, i == 0 ? 0 : i - 1)];
    };
    p.p50 = at(0.50);
    p.p99 = at(0.99);
    return p;
}

std::string latencyText(const Percentiles& p, int lost, int decimals) {
    return format("p50 %.*f ms, p99 %.*f ms (%zu samples%s)", decimals, p.p50, decimals, p.p99, p.n,
                  lost ? format(", %d lost", lost).c_str() : "");
}

namespace {
// Fields of /proc/PID/stat after the command name, which may itself hold blanks.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The last parenthesis ends the name, since the name may contain some itself. If the process
    // is gone, the text is empty and so is the result.
    const size_t close = all.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(all.substr(close + 2));
    std::vector<std::string> v;
    for (std::string w; rest >> w;) v.push_back(w);
    return v;  // v[0] is field 3 (state)
}
}  // namespace

double cpuSeconds(pid_t pid) {
    const auto v = statFields(pid);
    // Field n of the file is v[n - 3], so fields 14 and 15 are v[11] and v[12], and 13 entries are
    // needed. The result -1 means that the process could not be read.
    if (v.size() < 13) return -1;
    const double ticks = std::stod(v[11]) + std::stod(v[12]);  // utime, stime
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
        if (p <= 0) continue;
        const auto v = statFields(p);
        // v[1] is field 4, the parent's pid, so only direct children match; a process that ended
        // since readdir has no fields and drops out.
        if (v.size() > 1 && std::atoi(v[1].c_str()) == pid) out.push_back(p);
    }
    closedir(d);
    return out;
}

std::string findProgram(const std::string& name) {
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/local/sbin:/usr/sbin:/sbin";  // nginx lives in sbin, often off a user's PATH
    std::istringstream in(dirs);
    for (std::string dir; std::getline(in, dir, ':');) {
        if (dir.empty()) continue;
        const std::string p = dir + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qg-bench-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) throw std::runtime_error("mkdtemp failed");
    chmod(tmpl.c_str(), 0755);  // nginx's worker may run as an unprivileged user
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    const std::string p = path_ + "/" + name;
    std::ofstream f(p, std::ios::binary);
    f << bytes;
    chmod(p.c_str(), 0644);
    return p;
}

// ---- the board side ----

BoardTap::BoardTap(int master) : master_(master), thread_([this] { run(); }) {}

BoardTap::~BoardTap() {
    // run() sees the flag once its current poll returns, after 50 ms at most.
    stop_ = true;
    thread_.join();
}

// Collects bytes in pending and takes out each complete frame: start byte 0x55, payload length at
// offset 3, sender's address at offset 8. A frame spread over two reads keeps the time of the
// first; one behind it gets the time of the read that brought its start.
void BoardTap::run() {
    std::vector<u8> pending;
    double firstAt = 0;  // arrival of pending[0]
    while (!stop_) {
        pollfd p = {master_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const double at = nowSeconds();
        u8 b[4096];
        const ssize_t n = read(master_, b, sizeof b);
        if (n <= 0) continue;
        if (pending.empty()) firstAt = at;
        pending.insert(pending.end(), b, b + n);
        std::vector<SeenFrame> found;
        size_t i = 0;
        for (;;) {
            while (i < pending.size() && pending[i] != 0x55) ++i;
            if (pending.size() - i < 4) break;
            const size_t need = frameSize(pending[i + 3]);
            if (pending.size() - i < need) break;
            u32 from;
            memcpy(&from, &pending[i + 8], 4);
            found.push_back({firstAt, pending[i + 3], from});
            i += need;
            firstAt = at;  // anything behind it came with this read
        }
        // Drops whole frames and any bytes ahead of a start byte; an incomplete frame moves to the
        // front and waits for the next read.
        pending.erase(pending.begin(), pending.begin() + static_cast<long>(i));
        std::lock_guard<std::mutex> lock(mu_);
        // Set on each read, even one that completes no frame, so waitQuiet measures silence on the
        // line and not the gap between frames.
        lastByte_ = at;
        frames_.insert(frames_.end(), found.begin(), found.end());
        cv_.notify_all();
    }
}

size_t BoardTap::count() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
}

std::vector<SeenFrame> BoardTap::since(size_t first) {
    std::lock_guard<std::mutex> lock(mu_);
    if (first >= frames_.size()) return {};
    return std::vector<SeenFrame>(frames_.begin() + static_cast<long>(first), frames_.end());
}

// Pass the count() taken before the action being timed: a frame that arrived before this call then
// still satisfies the wait.
bool BoardTap::waitBeyond(size_t n, double seconds) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [&] { return frames_.size() > n; });
}

// The silence may have begun before the call: with 0.1 s wanted and the last byte 0.3 s ago, the
// result is true at once.
bool BoardTap::waitQuiet(double quietSeconds, double seconds) {
    const double end = nowSeconds() + seconds;
    while (nowSeconds() < end) {
        double last;
        {
            std::lock_guard<std::mutex> lock(mu_);
            last = lastByte_;
        }
        if (nowSeconds() - last >= quietSeconds) return true;
        usleep(5000);
    }
    return false;
}

// ---- servers ----

Gateway::Gateway(const std::string& bin, const std::string& webRoot,
                 const std::vector<std::string>& env)
    : port_(freeLoopbackPort()),
      proc_(new Process(bin, {pty_.path(), std::to_string(port_), webRoot}, "", env)) {
    tap_.reset(new BoardTap(pty_.master()));
    const bool started = proc_->waitFor("Writer started.", 10);
    // Starts only after waitFor, which needs the output that this thread throws away.
    drain_ = std::thread([this] {
        while (!stop_) proc_->discardOutput(100);
    });
    // The probe connection takes a slot for a moment; it is free again before any figure.
    ready_ = started && loopbackListening(port_, 10);
    usleep(100000);
}

// The drain thread uses proc_, so it is joined before the process is killed. The tap is ended
// here, while pty_, whose master it reads, still exists.
Gateway::~Gateway() {
    stop_ = true;
    drain_.join();
    proc_->kill();
    tap_.reset();
}

Nginx::Nginx(const std::string& bin, const std::string& webRoot) : port_(freeLoopbackPort()) {
    const std::string d = dir_.path();
    // One worker, no access log, no limit on requests per keep-alive connection: the same
    // terms the gateway serves under. Temporary paths stay inside our own directory.
    const std::string conf =
        "worker_processes 1;\n"
        "daemon off;\n"
        "pid " +
        d +
        "/nginx.pid;\n"
        "error_log " +
        d +
        "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n"
        "  access_log off;\n"
        "  keepalive_requests 1000000;\n"
        "  keepalive_timeout 60s;\n"
        "  default_type text/plain;\n"
        "  client_body_temp_path " +
        d +
        "/body;\n"
        "  proxy_temp_path " +
        d +
        "/proxy;\n"
        "  fastcgi_temp_path " +
        d +
        "/fastcgi;\n"
        "  uwsgi_temp_path " +
        d +
        "/uwsgi;\n"
        "  scgi_temp_path " +
        d +
        "/scgi;\n"
        "  server {\n"
        "    listen 127.0.0.1:" +
        std::to_string(port_) +
        ";\n"
        "    root " +
        webRoot +
        ";\n"
        "  }\n"
        "}\n";
    dir_.write("nginx.conf", conf);
    // With "daemon off" the started process stays the master, so its pid is the one to signal and
    // to measure. The -e option sets the error log for the time before the configuration is read.
    proc_.reset(new Process(bin, {"-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"}));
    ready_ = loopbackListening(port_, 10);
}

Nginx::~Nginx() {
    if (proc_ && proc_->pid() > 0) {
        kill(proc_->pid(), SIGTERM);  // the master ends its worker before it exits
        proc_->waitExit(5);
    }
    proc_.reset();
}

// Requests are handled in the worker, a child of the master, so both are summed. The :: picks the
// free function, which the member's name hides.
double Nginx::cpuSeconds() const {
    double sum = ::cpuSeconds(masterPid());
    for (pid_t c : childrenOf(masterPid())) sum += ::cpuSeconds(c);
    return sum;
}

long Nginx::residentKiB() const {
    long sum = ::residentKiB(masterPid());
    for (pid_t c : childrenOf(masterPid())) sum += ::residentKiB(c);
    return sum;
}

std::string Nginx::error() const {
    std::ifstream f(dir_.path() + "/error.log");
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

double wrkRequestsPerSecond(const std::string& wrk, unsigned short port, const std::string& path,
                            int connections, int seconds, bool tls) {
    Process p(
        wrk, {"-t1", "-c" + std::to_string(connections), "-d" + std::to_string(seconds) + "s",
              std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path});
    if (p.waitExit(seconds + 30) != 0) return -1;
    const size_t at = p.out().find("Requests/sec:");
    if (at == std::string::npos) return -1;
    // Error replies count as requests too, so a run that had such replies gives no figure.
    if (p.out().find("Non-2xx") != std::string::npos) return -1;
    // 13 is the length of "Requests/sec:"; strtod skips the blanks that follow it.
    return std::strtod(p.out().c_str() + at + 13, nullptr);
}
