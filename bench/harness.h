#pragma once
// What the gateway bench runs against: the real executable on a pseudo-terminal board, nginx
// as the peer web server, wrk as the load generator, and the process counters that tell what
// a server costs. Everything listens and connects on 127.0.0.1 only.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "board.h"
#include "boot.h"
#include "process.h"

// One row of the bench's table.
struct Row {
    std::string figure, value, bound, ratio;
};
// printf into a string.
std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// A ratio with whether it meets its goal, e.g. "0.93 (met)".
std::string verdict(double ratio, bool met, int decimals = 2);
// A progress line on the standard error, which leaves the table alone on the standard output.
void progress(const char* what);

// Percentiles of a set of samples (any unit).
struct Percentiles {
    size_t n = 0;
    double p50 = 0, p99 = 0;
};
Percentiles percentiles(std::vector<double> samples);
// "p50 0.25 ms, p99 0.55 ms (400 samples, 2 lost)" for samples in milliseconds.
std::string latencyText(const Percentiles& p, int lost, int decimals = 2);

// CPU time used by a process so far (user + system), in seconds; -1 when it cannot be read.
double cpuSeconds(pid_t pid);
// Processes whose parent is `pid`.
std::vector<pid_t> childrenOf(pid_t pid);

// The first executable called `name` on PATH or in the system directories; empty if none.
std::string findProgram(const std::string& name);

// A fresh directory under the temporary directory, removed with its files on destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    // Writes `bytes` to the file `name` in the directory; returns its full path.
    std::string write(const std::string& name, const std::string& bytes) const;

  private:
    std::string path_;
};

// A frame the board received from the gateway.
struct SeenFrame {
    double at;  // monotonic seconds at which the read holding its first byte returned
    u8 length;  // payload length
    u32 from;   // source address as a little-endian word
};

// Reads everything the gateway writes to the board side of the pseudo-terminal on its own
// thread, and splits it into frames by sync byte and length.
class BoardTap {
  public:
    explicit BoardTap(int master);
    ~BoardTap();
    size_t count();
    // Frames seen from index `first` on.
    std::vector<SeenFrame> since(size_t first);
    // Waits until more than `n` frames have been seen; false after `seconds`.
    bool waitBeyond(size_t n, double seconds);
    // Waits until no byte has arrived for `quietSeconds`; false after `seconds`.
    bool waitQuiet(double quietSeconds, double seconds);

  private:
    void run();
    int master_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SeenFrame> frames_;
    double lastByte_ = 0;
    std::thread thread_;
};

// The quillgate executable serving `webRoot` on a free loopback port, with a pseudo-terminal
// as its board. Its console output is read and dropped on a thread of its own. `env` holds
// "NAME=VALUE" settings for it, such as the MQTT bridge's.
class Gateway {
  public:
    Gateway(const std::string& bin, const std::string& webRoot,
            const std::vector<std::string>& env = {});
    ~Gateway();
    // True once the HTTP port accepts connections.
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }
    pid_t pid() const { return proc_->pid(); }
    PtyBoard& board() { return pty_; }
    BoardTap& tap() { return *tap_; }

  private:
    PtyBoard pty_;
    unsigned short port_;
    std::unique_ptr<Process> proc_;
    std::unique_ptr<BoardTap> tap_;
    std::atomic<bool> stop_{false};
    std::thread drain_;
    bool ready_ = false;
};

// nginx with one worker process serving `webRoot` on a free loopback port, configured in a
// temporary directory of its own; stopped with SIGTERM, so its worker ends with it.
class Nginx {
  public:
    Nginx(const std::string& bin, const std::string& webRoot);
    ~Nginx();
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }
    pid_t masterPid() const { return proc_ ? proc_->pid() : -1; }
    // Master and worker together.
    double cpuSeconds() const;
    long residentKiB() const;
    std::string error() const;

  private:
    TempDir dir_;
    unsigned short port_;
    std::unique_ptr<Process> proc_;
    bool ready_ = false;
};

// Requests per second that wrk measured on http://127.0.0.1:`port``path` with `connections`
// keep-alive connections on one thread for `seconds`; negative when wrk failed.
double wrkRequestsPerSecond(const std::string& wrk, unsigned short port, const std::string& path,
                            int connections, int seconds, bool tls = false);
