#include "process.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "loopback.h"

Process::Process(const std::string& path, const std::vector<std::string>& args,
                 const std::string& workdir, const std::vector<std::string>& env) {
    // Close-on-exec ends: a program started meanwhile by another thread must not hold them.
    int o[2], e[2];
    if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(o[1], 1);
        dup2(e[1], 2);
        // The program holds only what it opens, whatever the test runner left open to us.
        close_range(3, ~0U, 0);
        if (!workdir.empty() && chdir(workdir.c_str()) != 0) _exit(126);
        for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    close(o[1]);
    close(e[1]);
    outFd_ = o[0];
    errFd_ = e[0];
    fcntl(outFd_, F_SETFL, O_NONBLOCK);
    fcntl(errFd_, F_SETFL, O_NONBLOCK);
}

Process::~Process() {
    kill();
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) close(errFd_);
}

void Process::pump(int timeoutMs) {
    pollfd p[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
    if (poll(p, 2, timeoutMs) <= 0) return;
    char b[4096];
    ssize_t n;
    while ((n = read(outFd_, b, sizeof b)) > 0) out_.append(b, static_cast<size_t>(n));
    while ((n = read(errFd_, b, sizeof b)) > 0) err_.append(b, static_cast<size_t>(n));
}

bool Process::waitFor(const std::string& text, double seconds, bool onErr) {
    const double end = nowSeconds() + seconds;
    for (;;) {
        if ((onErr ? err_ : out_).find(text) != std::string::npos) return true;
        if (nowSeconds() >= end) return false;
        pump(20);
    }
}

int Process::waitExit(double seconds) {
    if (pid_ <= 0) return status_;
    const double end = nowSeconds() + seconds;
    while (nowSeconds() < end) {
        int st;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pump(0);
            pid_ = -1;
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return status_;
        }
        pump(20);
    }
    return -1;
}

void Process::discardOutput(int timeoutMs) {
    pump(timeoutMs);
    out_.clear();
    err_.clear();
}

void Process::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
    pump(0);
    pid_ = -1;
}

namespace {
// The kernel hands out ephemeral ports to every outgoing connection: a port it chose for
// a listener may be some test client's local port by the time the gateway binds it. Ports
// below that range are never chosen for connections, so a port taken from there and found
// free stays free unless another test draws the same number in the same moment.
// Binds a fresh socket to `port` of `address` (0: one the kernel picks) and returns the port
// it got, 0 when the bind failed.
unsigned short bindOnce(in_addr_t address, unsigned short port) {
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    socklen_t len = sizeof a;
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    close(s);
    return ok ? ntohs(a.sin_port) : 0;
}

unsigned short kernelsChoice() { return bindOnce(INADDR_LOOPBACK, 0); }
}  // namespace

unsigned short freeLoopbackPort() {
    constexpr unsigned kLowest = 20000;  // above the ports people give their own services
    unsigned ephemeralLow = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
    if (ephemeralLow <= kLowest + 1000) return kernelsChoice();
    static unsigned next = [] {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(t.tv_nsec);
    }();
    const unsigned span = ephemeralLow - kLowest;
    for (int tries = 0; tries < 200; ++tries) {
        next = next * 1103515245u + 12345u;
        const auto port = static_cast<unsigned short>(kLowest + (next >> 8) % span);
        if (portFree(port)) return port;
    }
    return kernelsChoice();
}

bool inOwnNetwork(std::string& path, std::vector<std::string>& args) {
    // Unprivileged user namespaces may be switched off; one try tells for the whole run.
    static const bool possible = system("unshare -rn true >/dev/null 2>&1") == 0;
    if (!possible) return false;
    // exec keeps one process: its pid is the program's own.
    std::vector<std::string> shell = {"-c", "exec unshare -rn \"$0\" \"$@\"", path};
    shell.insert(shell.end(), args.begin(), args.end());
    path = "/bin/sh";
    args = shell;
    return true;
}

bool portFree(unsigned short port) { return bindOnce(INADDR_ANY, port) == port; }

bool asNobody(std::string& path, std::vector<std::string>& args) {
    const passwd* nobody = getpwnam("nobody");
    if (geteuid() != 0 || nobody == nullptr) return false;
    std::vector<std::string> setpriv = {
        "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", path};
    setpriv.insert(setpriv.end(), args.begin(), args.end());
    path = "/usr/bin/setpriv";
    args = setpriv;
    return true;
}

long dialoutForNobody() {
    std::string path = "/bin/true";
    std::vector<std::string> args;
    const group* dialout = getgrnam("dialout");
    return dialout != nullptr && asNobody(path, args) ? static_cast<long>(dialout->gr_gid) : -1;
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

long residentKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(f, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

int threadsNamed(pid_t pid, const std::string& name) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    int n = 0;
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(tasks + "/" + e->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++n;
    }
    if (d != nullptr) closedir(d);
    return n;
}
