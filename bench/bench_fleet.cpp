#include "bench_fleet.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "broker.h"

namespace {
const int kGateways = 100;
const double kTelemetryHz = 10;  // packets a second from each board
const char kDelivery[] = "7. Fleet of 100: boards' packets to one quillgate/+/rx subscriber";
const char kGatewayCpu[] = "7. Fleet of 100: CPU of the busiest gateway";
const char kMemory[] = "7. Fleet of 100: resident memory of the gateways (VmRSS summed)";
const char kBrokerCpu[] = "7. Fleet of 100: CPU of the broker (mosquitto)";

// One simulated board, a loopback board server, and the gateway connected to it.
struct Node {
    std::string name;
    std::unique_ptr<Process> board, gateway;
    double cpu0 = 0, cpu1 = 0;
    long long telemetry = -1;  // packets the board sent in all, from its summary
};

// Lets this process hold every pipe of 200 children and the broker every connection of the
// gateways (it inherits the limit): the soft limits are raised to the hard ones.
void raiseLimits() {
    for (int resource : {RLIMIT_NOFILE, RLIMIT_NPROC}) {
        rlimit r;
        if (getrlimit(resource, &r) != 0 || r.rlim_cur == r.rlim_max) continue;
        r.rlim_cur = r.rlim_max;
        setrlimit(resource, &r);
    }
}

// Proportional set size of process `pid` in KiB (its shared pages divided among the processes
// sharing them), or 0 when it cannot be read: a hundred copies of one program share most.
long proportionalKiB(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string word; f >> word;) {
        if (word == "Pss:") {
            long kib = 0;
            f >> kib;
            return kib;
        }
    }
    return 0;
}

// The load average of the last minute, to tell a busy machine from a slow fleet.
double loadAverage() {
    double one = -1;
    std::ifstream("/proc/loadavg") >> one;
    return one;
}

// Starts `n`'s board as a board server on a port of the kernel's choice (bound by boardsim
// itself, so no other program can take it in between) and its gateway on it; false when the
// board did not say where it listens.
bool startNode(Node& n, const std::string& quillgate, const std::string& boardsim,
               const std::string& webRoot, unsigned short httpPort, const std::string& broker) {
    n.board.reset(new Process(
        boardsim, {"--listen", "0", "--telemetry", format("%g", kTelemetryHz), "--quiet"}));
    unsigned port = 0;
    if (!n.board->waitFor("\n", 10) ||
        sscanf(n.board->out().c_str(), "listening 127.0.0.1:%u", &port) != 1)
        return false;
    // The trace as a service runs it (one line a packet), read and dropped by the bench.
    n.gateway.reset(new Process(
        quillgate, {format("127.0.0.1:%u", port), std::to_string(httpPort), webRoot}, "",
        {"QUILLGATE_MQTT=" + broker, "QUILLGATE_NAME=" + n.name, "QUILLGATE_TRACE=packets"}));
    return true;
}

// HTTP ports for the gateways, all different: each free a moment ago.
std::vector<unsigned short> httpPorts() {
    std::set<unsigned short> taken;
    std::vector<unsigned short> ports;
    while (ports.size() < static_cast<size_t>(kGateways)) {
        const unsigned short p = freeLoopbackPort();
        if (taken.insert(p).second) ports.push_back(p);
    }
    return ports;
}

// Reads and drops what the gateways print, on a thread of its own, so that no gateway ever
// blocks on a full pipe. It reads only the nodes counted in `started`, which the starting
// thread advances once a node is whole.
class Drain {
  public:
    Drain(std::vector<Node>& fleet, const std::atomic<int>& started)
        : thread_([this, &fleet, &started] {
              while (!stop_) {
                  const int ready = started.load();
                  for (int i = 0; i < ready; ++i) fleet[i].gateway->discardOutput(0);
                  usleep(100000);
              }
          }) {}
    ~Drain() { stop(); }
    // Ends the thread: from here on the caller reads the gateways' output itself.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The number of the telemetry packet a record on quillgate/NAME/rx carries ("tick N" opens
// its payload, after the record's length byte and two addresses), or -1.
long long tickOf(const std::string& record) {
    long long n = -1;
    if (record.size() > 9) sscanf(record.c_str() + 9, "tick %lld", &n);
    return n;
}

// Waits until `rx` has had nothing new for a second, at most `seconds`.
void waitQuiet(MqttClient& rx, double seconds) {
    const double end = nowSeconds() + seconds;
    for (size_t n = 0; nowSeconds() < end;) {
        const size_t now = rx.waitCount(n + 1, 1);
        if (now <= n) return;
        n = now;
    }
}

// Ends the fleet so that every packet a board counted has had its chance to arrive: the boards
// are frozen first (no packet is cut in two, since each is written whole, and none waits in
// them), the gateways get what is in flight to the broker and end on SIGTERM, and only then
// do the boards end, printing how many telemetry packets each sent. A gateway ends the moment
// its board server closes, so the boards must not end first.
void stopFleet(std::vector<Node>& fleet, Drain& drain, MqttClient& rx) {
    for (Node& n : fleet) kill(n.board->pid(), SIGSTOP);
    waitQuiet(rx, 10);
    drain.stop();
    for (Node& n : fleet) kill(n.gateway->pid(), SIGTERM);
    for (Node& n : fleet) n.gateway->waitExit(10);
    for (Node& n : fleet) {
        kill(n.board->pid(), SIGTERM);
        kill(n.board->pid(), SIGCONT);
    }
    for (Node& n : fleet) {
        if (n.board->waitExit(10) != 0) continue;
        const size_t at = n.board->out().find("telemetry ");
        if (at != std::string::npos) n.telemetry = atoll(n.board->out().c_str() + at + 10);
    }
}

struct Delivery {
    long long sent = 0, received = 0;
    int ordered = 0;  // gateways whose packets came each once, in order, to the last
};

// From each gateway's first packet in the period to the last its board sent: every number
// must arrive once and in order. Packets before the period are left out, as are those a
// gateway dropped before its bridge connected.
Delivery delivery(const std::vector<Node>& fleet, const std::vector<MqttClient::Message>& rx) {
    std::map<std::string, std::vector<long long>> ticks;
    // boardsim's telemetry also carries a binary values packet a tick: only the numbered
    // text packets are counted.
    for (const auto& m : rx) {
        const long long n = tickOf(m.payload);
        if (m.topic.size() > 13 && n >= 0) ticks[m.topic.substr(10, m.topic.size() - 13)].push_back(n);
    }
    Delivery d;
    for (const Node& n : fleet) {
        const auto it = ticks.find(n.name);
        if (it == ticks.end()) {  // counted as out of order
            progress(format("%s: nothing arrived in the period", n.name.c_str()).c_str());
            continue;
        }
        const std::vector<long long>& seen = it->second;
        const long long last = n.telemetry > 0 ? n.telemetry : seen.back();
        d.sent += last - seen.front() + 1;
        d.received += static_cast<long long>(seen.size());
        bool inOrder = seen.back() == last;
        for (size_t k = 1; k < seen.size(); ++k) inOrder = inOrder && seen[k] == seen[k - 1] + 1;
        d.ordered += inOrder;
        if (!inOrder) {
            progress(format("%s: packets %lld to %lld sent, %zu received, the last %lld",
                            n.name.c_str(), seen.front(), last, seen.size(), seen.back())
                         .c_str());
        }
    }
    return d;
}

// Brings the fleet up and waits until every gateway's "online" is retained; how many are.
int bringUp(std::vector<Node>& fleet, std::atomic<int>& started, const std::string& quillgate,
            const std::string& boardsim, const std::string& webRoot, Broker& broker,
            MqttClient& status) {
    const std::vector<unsigned short> ports = httpPorts();
    for (int i = 0; i < kGateways; ++i) {
        fleet[i].name = format("fleet-%03d", i);
        if (!startNode(fleet[i], quillgate, boardsim, webRoot, ports[i], broker.address()))
            return 0;
        started = i + 1;
    }
    const double end = nowSeconds() + 60;  // 200 programs starting on a shared machine
    int online = 0;
    for (const Node& n : fleet) {
        const double left = std::max(0.0, end - nowSeconds());
        online += status.waitMessage("quillgate/" + n.name + "/status", "online", left);
    }
    return online;
}

void failed(std::vector<Row>& table, const std::string& why) {
    for (const char* figure : {kDelivery, kGatewayCpu, kMemory, kBrokerCpu})
        table.push_back({figure, "n/a (" + why + ")", "—", "—"});
}
}  // namespace

void figuresFleet(const std::string& quillgate, const std::string& boardsim,
                  const std::string& webRoot, bool quick, std::vector<Row>& table) {
    progress("a hundred gateways on a hundred boardsim boards into one broker");
    raiseLimits();
    Broker broker;
    if (!broker.running()) return failed(table, "mosquitto did not start");
    MqttClient status(broker.port(), "quillgate/+/status"), rx(broker.port(), "quillgate/+/rx");
    if (!status.subscribed() || !rx.subscribed()) return failed(table, "no subscription");
    const double loadBefore = loadAverage();
    std::vector<Node> fleet(kGateways);  // destroyed before the broker: every child killed
    std::atomic<int> started{0};
    Drain drain(fleet, started);
    const int online = bringUp(fleet, started, quillgate, boardsim, webRoot, broker, status);
    if (online < kGateways)
        return failed(table, format("%d of %d gateways came online", online, kGateways));
    usleep(2000000);  // every board has its gateway and sends at its rate

    const double seconds = quick ? 5 : 30;
    progress(format("the fleet is up; measuring for %.0f s", seconds).c_str());
    double broker0 = cpuSeconds(broker.pid()), boards0 = 0;
    for (Node& n : fleet) n.cpu0 = cpuSeconds(n.gateway->pid());
    for (Node& n : fleet) boards0 += cpuSeconds(n.board->pid());
    rx.clear();
    const double t0 = nowSeconds();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const double broker1 = cpuSeconds(broker.pid());
    for (Node& n : fleet) n.cpu1 = cpuSeconds(n.gateway->pid());
    double boards1 = 0;
    for (Node& n : fleet) boards1 += cpuSeconds(n.board->pid());
    const double elapsed = nowSeconds() - t0;
    long rssKiB = 0, pssKiB = 0;
    for (Node& n : fleet) rssKiB += residentKiB(n.gateway->pid());
    for (Node& n : fleet) pssKiB += proportionalKiB(n.gateway->pid());
    const double loadAfter = loadAverage();

    stopFleet(fleet, drain, rx);
    const Delivery d = delivery(fleet, rx.messages());

    std::vector<double> cpu;
    double allCpu = 0;
    for (const Node& n : fleet) {
        cpu.push_back((n.cpu1 - n.cpu0) / elapsed * 100);
        allCpu += cpu.back();
    }
    std::sort(cpu.begin(), cpu.end());
    const bool every = d.received == d.sent && d.ordered == kGateways;
    table.push_back(
        {kDelivery,
         format("%lld sent, %lld received, %d of %d gateways in order, at %g packets/s each "
                "over %.0f s",
                d.sent, d.received, d.ordered, kGateways, kTelemetryHz, seconds),
         "goal every packet, in order",
         verdict(d.sent > 0 ? double(d.received) / d.sent : 0, every, 4)});
    table.push_back({kGatewayCpu,
                     format("%.2f %% of a core (median %.2f %%)", cpu.back(), cpu[cpu.size() / 2]),
                     format("all 100 together: %.1f %%; the 100 boardsims: %.1f %%", allCpu,
                            (boards1 - boards0) / elapsed * 100),
                     "—"});
    table.push_back(
        {kMemory,
         format("%.1f MiB, %.1f MiB a gateway", rssKiB / 1024.0, rssKiB / 1024.0 / kGateways),
         format("proportional (Pss, shared pages divided): %.1f MiB", pssKiB / 1024.0), "—"});
    table.push_back({kBrokerCpu,
                     format("%.1f %% of a core for %.0f messages/s in and as many out",
                            (broker1 - broker0) / elapsed * 100, kGateways * kTelemetryHz),
                     format("load average %.2f before, %.2f at the end, on %ld cores", loadBefore,
                            loadAfter, sysconf(_SC_NPROCESSORS_ONLN)),
                     "—"});
}
