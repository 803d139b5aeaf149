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

// How often `what` occurs in `text` (a program's output), overlaps included.
size_t occurrences(const std::string& text, const std::string& what);
// The threads of process `pid` whose name (comm) is `name`.
int threadsNamed(pid_t pid, const std::string& name);
// Resident memory (VmRSS) of process `pid` in KiB; -1 when it cannot be read.
long residentKiB(pid_t pid);

// A TCP port, free a moment ago, from below the range the kernel gives outgoing connections.
unsigned short freeLoopbackPort();

// Rewrites `path` and `args` into the command that runs them in a network namespace of their
// own (unshare -rn), where every port is free: for a program that takes a fixed port when it
// is given none. False, leaving both alone, where no such namespace can be made here.
bool inOwnNetwork(std::string& path, std::vector<std::string>& args);
// Whether TCP `port` on every IPv4 address can be bound at the moment.
bool portFree(unsigned short port);
// Rewrites `path` and `args` into the command that runs them as the user nobody, in its own
// group alone (setpriv), for a case that stages what another user meets. False, leaving both
// alone, unless this test runs as root and the user nobody exists.
bool asNobody(std::string& path, std::vector<std::string>& args);
// The id of the group dialout, for a case that stages a device of that group for the user
// nobody (see asNobody); -1 where that cannot be staged.
long dialoutForNobody();
