#pragma once
// Runs the real quillgate executable as a child and reads its console output.
#include <sys/types.h>

#include <string>
#include <vector>

class Process {
  public:
    // Starts `path` with `args` (argv[0] excluded) in `workdir` (empty: the current one);
    // standard output and standard error are captured separately. `env` holds "NAME=VALUE"
    // settings added to the child's environment.
    Process(const std::string& path, const std::vector<std::string>& args,
            const std::string& workdir = "", const std::vector<std::string>& env = {});
    ~Process();  // kills the child if it still runs

    // Waits until `text` appears on standard output (or error, when `onErr`), at most
    // `seconds`; returns whether it appeared. Everything read so far stays available.
    bool waitFor(const std::string& text, double seconds, bool onErr = false);
    // Waits for the child to end, at most `seconds`; returns its exit status or -1.
    int waitExit(double seconds);
    // Reads what the child printed within `timeoutMs` and forgets it: for long runs whose
    // output nobody reads, so that the child never blocks on a full pipe.
    void discardOutput(int timeoutMs);
    // Reads what the child has printed, waiting at most `timeoutMs` for something to come.
    void readOutput(int timeoutMs) { pump(timeoutMs); }
    void kill();

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }

  private:
    void pump(int timeoutMs);
    pid_t pid_ = -1;
    int outFd_ = -1, errFd_ = -1;
    int status_ = -1;
    std::string out_, err_;
};

// Resident memory (VmRSS) of process `pid` in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freeLoopbackPort();
