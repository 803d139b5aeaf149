#include "rabbit.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include "files.h"
#include "loopback.h"
#include "process.h"

namespace {
// The package's own scripts, not the wrappers in /usr/sbin that switch to the user rabbitmq.
const char* const kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";
const char* const kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
const char* const kEpmd = "/usr/bin/epmd";
constexpr double kStartSeconds = 60;
// rabbitmqctl's exit status when it could not reach the node: under load the node may take
// longer to answer than the tool waits.
constexpr int kUnreachable = 69;

// Starts `path` with `args` and exactly the environment `env` (nothing of ours leaks in: no
// RABBITMQ_* of the user, no NOTIFY_SOCKET), in a process group of its own, with its output
// appended to `log`. The child is killed when the calling thread ends.
pid_t spawn(const std::string& path, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& log) {
    // Everything allocated before fork: another thread may hold the allocator's lock.
    std::vector<char*> argv{const_cast<char*>(path.c_str())}, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) {
        if (pid > 0) setpgid(pid, pid);
        return pid;
    }
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(126);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    close_range(3, ~0U, 0);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
}

// Kills the process group of `pid` and reaps its leader.
void killGroup(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

std::string lastLine(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n ");
    if (end == std::string::npos) return "";
    const size_t begin = text.rfind('\n', end);
    return text.substr(begin == std::string::npos ? 0 : begin + 1, end + 1 - (begin + 1));
}

// The line of rabbitmqctl's output that says what went wrong, else its last line.
std::string errorLine(const std::string& out) {
    const size_t at = out.find("Error");
    if (at == std::string::npos) return lastLine(out);
    const size_t end = out.find('\n', at);
    return out.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::string port(unsigned short p) { return std::to_string(p); }

// Removes the folders of clusters whose test process was killed before it could.
void removeOrphans() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
        const std::string name = entry.path().filename().string();
        const std::string prefix = "qg-rabbit-";
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const long owner = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (owner > 0 && ::kill(static_cast<pid_t>(owner), 0) != 0 && errno == ESRCH)
            std::filesystem::remove_all(entry.path(), ignored);
    }
}
}  // namespace

RabbitCluster::RabbitCluster(const std::string& extra) {
    if (access(kServer, X_OK) != 0 || access(kCtl, X_OK) != 0 || access(kEpmd, X_OK) != 0) {
        skip_ = "rabbitmq-server is not installed (Debian package rabbitmq-server)";
        return;
    }
    removeOrphans();
    std::string tmpl = "/tmp/qg-rabbit-" + std::to_string(getpid()) + "-XXXXXX";
    if (mkdtemp(&tmpl[0]) == nullptr) {
        skip_ = "no temporary folder for the cluster";
        return;
    }
    dir_ = tmpl;
    // HOME of the nodes and of rabbitmqctl: the cookie they share, and no other.
    std::random_device random;
    std::string cookie;
    for (int i = 0; i < 20; ++i) cookie += static_cast<char>('A' + random() % 26);
    writeFile(dir_ + "/.erlang.cookie", cookie);
    chmod((dir_ + "/.erlang.cookie").c_str(), 0400);

    epmdPort_ = freeLoopbackPort();
    epmd_ = spawn(kEpmd, {"-address", "127.0.0.1", "-port", port(epmdPort_)},
                  {"PATH=/usr/bin:/bin", "HOME=" + dir_}, dir_ + "/epmd.log");
    if (!loopbackListening(epmdPort_, 10)) {
        skip_ = "epmd did not listen on 127.0.0.1:" + port(epmdPort_) + " within 10 s";
        return;
    }
    const std::string pid = std::to_string(getpid());
    for (int i = 0; i < 2; ++i) {
        Node& n = nodes_[i];
        const std::string letter = i == 0 ? "A" : "B";
        n.name = "qg" + letter + "-" + pid + "@localhost";
        n.dir = dir_ + "/" + letter;
        std::filesystem::create_directories(n.dir + "/conf.d");
        n.amqp = freeLoopbackPort();
        n.dist = freeLoopbackPort();
        n.mqtt = freeLoopbackPort();
        std::string conf = "listeners.tcp.1 = 127.0.0.1:" + port(n.amqp) + "\n" +
                           "mqtt.listeners.tcp.1 = 127.0.0.1:" + port(n.mqtt) + "\n" +
                           "mqtt.allow_anonymous = true\n"
                           "mqtt.default_user = guest\n"
                           "mqtt.default_pass = guest\n"
                           "loopback_users = none\n"
                           // A nearly full /tmp must not block publishers mid-test.
                           "disk_free_limit.absolute = 1MB\n"
                           "log.console = false\n"
                           "log.file.level = info\n";
        // B joins A on its first start; A runs by then. Later starts keep their membership.
        if (i == 1)
            conf +=
                "cluster_formation.peer_discovery_backend = classic_config\n"
                "cluster_formation.classic_config.nodes.1 = " +
                nodes_[0].name + "\n";
        writeFile(n.dir + "/rabbitmq.conf", conf + extra + "\n");
        writeFile(n.dir + "/enabled_plugins", "[rabbitmq_mqtt].\n");
        if (!launch(i)) {
            skip_ = "RabbitMQ node " + n.name + " did not start within " +
                    std::to_string(static_cast<int>(kStartSeconds)) + " s: " + logTail(i);
            return;
        }
    }
    std::string out;
    const std::string check = "lists:member('" + nodes_[0].name + "', rabbit_nodes:all_running()).";
    if (ctlReaching(1, {"eval", check}, out, kStartSeconds) != 0 ||
        out.find("true") == std::string::npos)
        skip_ =
            "node " + nodes_[1].name + " did not join " + nodes_[0].name + ": " + errorLine(out);
}

RabbitCluster::~RabbitCluster() {
    kill(0);
    kill(1);
    killGroup(epmd_);
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

bool RabbitCluster::nodeRunning(int node) const {
    const pid_t pid = nodes_[node & 1].pid;
    siginfo_t info{};
    // Looked at, not reaped: stopNode and the destructor still reap it.
    return pid > 0 && waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

std::string RabbitCluster::mqttAddresses() const { return mqttAddress(0) + "," + mqttAddress(1); }

std::string RabbitCluster::mqttAddress(int node) const {
    return "127.0.0.1:" + port(mqttPort(node));
}

unsigned short RabbitCluster::mqttPort(int node) const { return nodes_[node & 1].mqtt; }

const std::string& RabbitCluster::nodeName(int node) const { return nodes_[node & 1].name; }

void RabbitCluster::stopNode(int node) {
    Node& n = nodes_[node & 1];
    if (n.pid <= 0) return;
    std::string out;
    const bool left = nodeRunning(1 - (node & 1)) &&
                      ctlReaching(1 - (node & 1), {"decommission_mqtt_node", n.name}, out, 30) == 0;
    kill(node & 1);
    // What it kept of that group would make it rejoin as the member it no longer is.
    if (left) {
        std::error_code ignored;
        std::filesystem::remove_all(n.dir + "/data/" + n.name + "/coordination", ignored);
    }
}

bool RabbitCluster::startNode(int node) { return nodes_[node & 1].pid > 0 || launch(node & 1); }

bool RabbitCluster::launch(int node) {
    Node& n = nodes_[node];
    // `detached` makes the script exec the VM itself rather than wait for it in the
    // background: the pid we hold is the node's, and the kill on our thread's end reaches it.
    // -start_epmd false: should our epmd be gone, no daemon epmd is left behind.
    const std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_,
        "LANG=C.UTF-8",
        "detached=1",
        "ERL_EPMD_PORT=" + port(epmdPort_),
        "RABBITMQ_CONF_ENV_FILE=" + n.dir + "/rabbitmq-env.conf",
        "RABBITMQ_NODENAME=" + n.name,
        "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1",
        "RABBITMQ_NODE_PORT=" + port(n.amqp),
        "RABBITMQ_DIST_PORT=" + port(n.dist),
        "RABBITMQ_MNESIA_BASE=" + n.dir + "/data",
        "RABBITMQ_LOG_BASE=" + n.dir + "/log",
        "RABBITMQ_CONFIG_FILE=" + n.dir + "/rabbitmq.conf",
        "RABBITMQ_CONFIG_FILES=" + n.dir + "/conf.d",
        "RABBITMQ_ADVANCED_CONFIG_FILE=" + n.dir + "/advanced.config",
        "RABBITMQ_ENABLED_PLUGINS_FILE=" + n.dir + "/enabled_plugins",
        "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1} "
        "-start_epmd false",
    };
    n.pid = spawn(kServer, {}, env, n.dir + "/out.log");
    if (n.pid <= 0) return false;
    for (const double end = nowSeconds() + kStartSeconds; nowSeconds() < end; usleep(50000)) {
        if (loopbackListening(n.mqtt, 0) && loopbackListening(n.amqp, 0)) return true;
        if (waitpid(n.pid, nullptr, WNOHANG) == n.pid) {
            n.pid = -1;
            return false;
        }
    }
    kill(node);
    return false;
}

void RabbitCluster::kill(int node) { killGroup(nodes_[node].pid); }

int RabbitCluster::ctl(int node, const std::vector<std::string>& args, std::string& out,
                       double seconds) const {
    const Node& n = nodes_[node & 1];
    const std::string log = dir_ + "/ctl.log";
    unlink(log.c_str());
    std::vector<std::string> all = {"-n", n.name};
    all.insert(all.end(), args.begin(), args.end());
    // The command line tool is an Erlang node too: any free port, on loopback only.
    const std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + dir_,
        "LANG=C.UTF-8",
        "ERL_EPMD_PORT=" + port(epmdPort_),
        "RABBITMQ_CONF_ENV_FILE=" + dir_ + "/rabbitmq-env.conf",
        "RABBITMQ_CTL_DIST_PORT_MIN=0",
        "RABBITMQ_CTL_DIST_PORT_MAX=0",
        "RABBITMQ_CTL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1} -start_epmd false",
    };
    pid_t pid = spawn(kCtl, all, env, log);
    int status = -1;
    for (const double end = nowSeconds() + seconds; pid > 0; usleep(20000)) {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) {
            ::kill(-pid, SIGKILL);  // whatever it left in its group
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            break;
        }
        if (nowSeconds() >= end) killGroup(pid);
    }
    out = readFile(log);
    return status;
}

int RabbitCluster::ctlReaching(int node, const std::vector<std::string>& args, std::string& out,
                               double seconds) const {
    const double end = nowSeconds() + seconds;
    for (;;) {
        const int status = ctl(node, args, out, end - nowSeconds());
        if (status != kUnreachable || nowSeconds() + 0.5 >= end) return status;
        usleep(500000);
    }
}

std::string RabbitCluster::logTail(int node) const {
    const Node& n = nodes_[node];
    std::string line = lastLine(readFile(n.dir + "/log/" + n.name + ".log"));
    if (line.empty()) line = lastLine(readFile(n.dir + "/out.log"));
    return line.empty() ? "no log (see the rabbitmq-server package)" : line;
}
