#include "bench_mqtt.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <thread>

#include "board.h"
#include "broker.h"

namespace {
// boardsim's highest telemetry rate, packets per second: below the line's rate for its
// telemetry frames (about 250 a second), so every packet leaves as it is made.
const double kTelemetryHz = 100;
const int kFleet = 10;  // gateways, each on a board of its own
const char kLatencyGoal[] = "goal p50 ≤ 0.5 ms, p99 ≤ 1.5 ms";
const char kFleetGoal[] = "goal every packet, in order; CPU < 5 % each";

std::string rxTopic(const std::string& name) { return "quillgate/" + name + "/rx"; }

// Waits until `client` has seen `name`'s retained "online", at most 10 s.
bool online(MqttClient& client, const std::string& name) {
    return client.waitMessage("quillgate/" + name + "/status", "online", 10);
}

// Frame written into the pty to its response record's arrival at an "rx" subscriber, with
// the link idle before each frame so that none waits behind another.
void figureLatency(const std::string& quillgate, const std::string& webRoot, Broker& broker,
                   bool quick, std::vector<Row>& table) {
    progress("latency board -> MQTT subscriber");
    const char* figure = "7. Latency board → MQTT subscriber: frame into the pty to the rx message";
    MqttClient status(broker.port(), "quillgate/+/status"), rx(broker.port(), rxTopic("lat"));
    Gateway g(quillgate, webRoot, {"QUILLGATE_MQTT=" + broker.address(), "QUILLGATE_NAME=lat"});
    if (!g.ready() || !rx.subscribed() || !online(status, "lat")) {
        table.push_back({figure, "the gateway did not come online", kLatencyGoal, "—"});
        return;
    }
    const std::vector<u8> frame = makeFrame(8);
    const int warm = 20, samples = quick ? 200 : 500;
    std::vector<double> ms;
    int lost = 0;
    for (int i = 0; i < warm + samples; ++i) {
        usleep(2000 + static_cast<useconds_t>(i % 7) * 300);
        rx.clear();
        const double t0 = nowSeconds();
        g.board().send(frame);
        if (rx.waitCount(1, 2) == 0) {
            ++lost;
            continue;
        }
        const MqttClient::Message m = rx.messages().front();
        if (m.payload.size() != 8 + 9u) {
            ++lost;
            continue;
        }
        if (i >= warm) ms.push_back((m.at - t0) * 1e3);
    }
    const Percentiles p = percentiles(ms);
    table.push_back({figure, latencyText(p, lost, 3), kLatencyGoal,
                     verdict(p.p99 / 1.5, p.p50 <= 0.5 && p.p99 <= 1.5)});
}

// One simulated board and the gateway on its pseudo-terminal.
struct Member {
    std::string name;
    std::unique_ptr<Process> board, gateway;
    double cpu0 = 0, cpu1 = 0;
};

// Per gateway, the telemetry counters in the order they arrived ("tick N" opens each text
// payload, after the record's length byte and two addresses; boardsim's binary values
// packets between them are not counted).
std::map<std::string, std::vector<long long>> ticksByGateway(MqttClient& rx) {
    std::map<std::string, std::vector<long long>> ticks;
    for (const auto& m : rx.messages()) {
        long long n = -1;
        if (m.payload.size() > 9) sscanf(m.payload.c_str() + 9, "tick %lld", &n);
        if (n < 0) continue;
        const std::string name = m.topic.substr(10, m.topic.size() - 13);
        ticks[name].push_back(n);
    }
    return ticks;
}

// Ten gateways on ten boardsim boards sending telemetry back to back into one broker.
void figureFleet(const std::string& quillgate, const std::string& boardsim,
                 const std::string& webRoot, Broker& broker, bool quick, std::vector<Row>& table) {
    progress("ten gateways on ten boardsim boards into one broker");
    const char* figure = "7. MQTT fleet: ten gateways on ten boardsim boards at 100 packets/s each";
    MqttClient status(broker.port(), "quillgate/+/status"), rx(broker.port(), "quillgate/+/rx");
    std::vector<Member> fleet(kFleet);
    std::atomic<bool> stop{false};
    for (int i = 0; i < kFleet; ++i) {
        Member& m = fleet[i];
        m.name = format("fleet-%d", i);
        m.board.reset(
            new Process(boardsim, {"--pty", "--telemetry", format("%g", kTelemetryHz), "--quiet"}));
        if (!m.board->waitFor("\n", 5) || m.board->out().compare(0, 4, "pty ") != 0) {
            table.push_back({figure, "boardsim did not start", kFleetGoal, "—"});
            return;
        }
        const std::string pty = m.board->out().substr(4, m.board->out().find('\n') - 4);
        m.gateway.reset(
            new Process(quillgate, {pty, std::to_string(freeLoopbackPort()), webRoot}, "",
                        {"QUILLGATE_MQTT=" + broker.address(), "QUILLGATE_NAME=" + m.name}));
    }
    // The gateways trace every packet; nobody reads it, but their pipes must not fill.
    std::thread drain([&] {
        while (!stop) {
            for (Member& m : fleet) m.gateway->discardOutput(0);
            usleep(20000);
        }
    });
    bool up = rx.subscribed();
    for (Member& m : fleet) up = up && online(status, m.name);
    usleep(1000000);  // every board has heard its gateway and sends at its rate

    const double seconds = quick ? 3 : 10;
    for (Member& m : fleet) m.cpu0 = cpuSeconds(m.gateway->pid());
    const double t0 = nowSeconds();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    for (Member& m : fleet) m.cpu1 = cpuSeconds(m.gateway->pid());
    const double elapsed = nowSeconds() - t0;
    // Frozen rather than ended: a board that closes its pty takes the bytes the gateway has
    // not read yet with it, and the last packets would be lost to the bench, not the bridge.
    for (Member& m : fleet) kill(m.board->pid(), SIGSTOP);
    for (size_t n = 0; rx.waitCount(n + 1, 0.5) > n;) n = rx.messages().size();
    stop = true;
    drain.join();

    // Each board numbers its telemetry: from the first packet a gateway's subscriber saw (any
    // before it came before the bridge had connected) to the last, every number must arrive,
    // once and in order.
    const auto ticks = ticksByGateway(rx);
    long long sent = 0, arrived = 0;
    int ordered = 0;
    double maxCpu = 0;
    for (const Member& m : fleet) {
        maxCpu = std::max(maxCpu, (m.cpu1 - m.cpu0) / elapsed * 100);
        const auto it = ticks.find(m.name);
        if (it == ticks.end()) continue;
        const std::vector<long long>& seen = it->second;
        sent += *std::max_element(seen.begin(), seen.end()) - seen.front() + 1;
        arrived += static_cast<long long>(seen.size());
        bool inOrder = true;
        for (size_t k = 1; k < seen.size(); ++k) inOrder = inOrder && seen[k] == seen[k - 1] + 1;
        ordered += inOrder;
    }
    const bool met = up && arrived == sent && ordered == kFleet && maxCpu < 5;
    table.push_back(
        {figure,
         format("%lld sent, %lld arrived, %d of %d gateways in order; max gateway CPU %.1f %% "
                "of a core over %.0f s",
                sent, arrived, ordered, kFleet, maxCpu, seconds),
         kFleetGoal, verdict(maxCpu / 5, met)});
}
}  // namespace

void figuresMqtt(const std::string& quillgate, const std::string& boardsim,
                 const std::string& webRoot, bool quick, std::vector<Row>& table) {
    progress("starting the MQTT broker");
    Broker broker;
    if (!broker.running()) {
        table.push_back({"7. MQTT bridge", "n/a (mosquitto did not start)", "—", "—"});
        return;
    }
    figureLatency(quillgate, webRoot, broker, quick, table);
    figureFleet(quillgate, boardsim, webRoot, broker, quick, table);
}
