// Gateways on a real two-node RabbitMQ cluster: one gateway on each node, one reader on B,
// then node A stopped. The gateway on A fails over to B and, with QoS 1 and its outbox, the
// reader gets every packet of both gateways in order. Skipped, with the reason, where
// rabbitmq-server is not installed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "broker.h"
#include "client.h"
#include "gateway.h"
#include "loopback.h"
#include "process.h"
#include "rabbit.h"
#include "records.h"

namespace {
constexpr double kRate = 20;    // packets a second from each board
constexpr double kBefore = 3;   // seconds of packets before node A stops
constexpr double kAfter = 10;   // seconds of packets after
constexpr double kSettle = 90;  // at most this long for everything to arrive
const std::string kTo = "\x01\x02\x10\x05";  // where a command goes

// A gateway bridged to `brokers` (a list, its own node first) under `name`, on a pty board.
struct ClusterGateway {
    ClusterGateway(const std::string& name, const std::string& brokers) : name(name) {
        char tmpl[] = "/tmp/qg-cluster-XXXXXX";
        root = mkdtemp(tmpl);
        web = freeLoopbackPort();
        gateway = std::make_unique<Process>(
            QUILLGATE_BIN, std::vector<std::string>{board.path(), std::to_string(web), root}, "",
            std::vector<std::string>{"QUILLGATE_MQTT=" + brokers, "QUILLGATE_NAME=" + name,
                                     "QUILLGATE_TRACE=off"});
        serving = loopbackListening(web, 10);
    }
    ~ClusterGateway() {
        gateway.reset();
        (void)system(("rm -rf " + root).c_str());
    }
    // Sends packet number `n` (its payload the number, two bytes) and keeps its record.
    void send(unsigned n) {
        auto frame = makeFrame(2, 0);
        frame[12] = static_cast<u8>(n >> 8);
        frame[13] = static_cast<u8>(n);
        frame = withRightCrc(frame);
        board.send(frame);
        sent.emplace_back(frame.begin() + 3, frame.begin() + 12 + frame[3]);
    }
    std::string rx() const { return "quillgate/" + name + "/rx"; }

    std::string name;
    PtyBoard board;
    std::string root;
    unsigned short web = 0;
    std::unique_ptr<Process> gateway;
    bool serving = false;
    std::vector<std::string> sent;
};

// What `got` (the payloads of one gateway's "rx", in arrival order) lacks of `sent` or holds
// out of order, as a message; empty when every record arrived in order. A record that comes
// again after it arrived once is QoS 1's redelivery, counted in `again`, not an error.
std::string compare(const std::vector<std::string>& sent, const std::vector<std::string>& got,
                    int& again) {
    std::set<std::string> seen;
    size_t next = 0;
    again = 0;
    for (const auto& record : got) {
        if (seen.count(record) != 0) {
            ++again;
            continue;
        }
        if (next >= sent.size() || record != sent[next])
            return "record " + std::to_string(next) + " of " + std::to_string(sent.size()) +
                   " is " + hex(record) + ", expected " +
                   (next < sent.size() ? hex(sent[next]) : std::string("none"));
        seen.insert(record);
        ++next;
    }
    if (next != sent.size())
        return std::to_string(next) + " of " + std::to_string(sent.size()) + " records arrived";
    return "";
}

// Two gateways, one on each node of a fresh cluster, and a reader on B; node A is stopped
// while both boards send. `mirrored`: the session queues of the MQTT plugin are mirrored on
// both nodes, as a RabbitMQ 3 cluster must have them for a session to outlive its node.
void failover(bool mirrored) {
    RabbitCluster cluster;
    if (!cluster.running()) GTEST_SKIP() << cluster.skipReason();
    std::string out;
    if (mirrored) {
        ASSERT_EQ(
            cluster.ctl(1,
                        {"set_policy", "--apply-to", "queues", "qg-sessions", "^mqtt-subscription-",
                         R"({"ha-mode":"all","ha-sync-mode":"automatic"})"},
                        out),
            0)
            << out;
    }

    MqttClient reader(cluster.mqttPort(1), "quillgate/+/rx", "", "", 1);
    ASSERT_TRUE(reader.subscribed());
    const std::string a = cluster.mqttAddress(0), b = cluster.mqttAddress(1);
    ClusterGateway onA("cluster-a", a + "," + b), onB("cluster-b", b + "," + a);
    ASSERT_TRUE(onA.serving && onB.serving);
    ASSERT_TRUE(onA.gateway->waitFor("MQTT connected: " + a + " as cluster-a", 20))
        << onA.gateway->out();
    ASSERT_TRUE(onB.gateway->waitFor("MQTT connected: " + b + " as cluster-b", 20))
        << onB.gateway->out();

    unsigned n = 0;
    auto sendFor = [&](double seconds) {
        for (const double end = nowSeconds() + seconds; nowSeconds() < end; ++n) {
            onA.send(n);
            onB.send(n);
            usleep(static_cast<useconds_t>(1e6 / kRate));
        }
    };
    sendFor(kBefore);
    cluster.stopNode(0);
    sendFor(kAfter);
    ASSERT_TRUE(onA.gateway->waitFor("MQTT connected: " + b + " as cluster-a", 60))
        << onA.gateway->out();

    const size_t total = onA.sent.size() + onB.sent.size();
    for (const double end = nowSeconds() + kSettle;
         reader.messages().size() < total && nowSeconds() < end;)
        reader.waitCount(total, 1);
    reader.waitCount(total + 1, 1);  // a late redelivery would come now
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& m : reader.messages()) got[m.topic].push_back(m.payload);
    for (const ClusterGateway* g : {&onA, &onB}) {
        int again = 0;
        EXPECT_EQ(compare(g->sent, got[g->rx()], again), "") << g->name;
        std::printf("%s: %zu sent, %zu received, %d again\n", g->name.c_str(), g->sent.size(),
                    got[g->rx()].size(), again);
    }
    onA.gateway->readOutput(100);
    EXPECT_EQ(occurrences(onA.gateway->out(), " (0 packets dropped while away)"),
              occurrences(onA.gateway->out(), "MQTT connected:"))
        << onA.gateway->out();
    // Without mirrored sessions B cannot resume A's: it says so, and rx flows without tx.
    // (With them, B may still close a subscription that comes before it has promoted its
    // mirror of the session; the command below shows that tx works then.)
    const std::string noSession = "MQTT: " + b + " ended the connection at the tx subscription";
    if (!mirrored) {
        EXPECT_NE(onA.gateway->out().find(noSession), std::string::npos) << onA.gateway->out();
    }


    if (!mirrored) {
        // With A back, B reaches the session again: the gateway asks for tx once more.
        ASSERT_TRUE(cluster.startNode(0));
        ASSERT_TRUE(onA.gateway->waitFor("MQTT: tx is on again on " + b, 120))
            << onA.gateway->out();
    }
    // A command through B reaches the board on A's gateway.
    MqttClient commands(cluster.mqttPort(1), "unused/topic", "", "", 1);
    ASSERT_TRUE(commands.publish("quillgate/cluster-a/tx", inputRecord(kTo, "through B")));
    const std::string frame = boardFrame(kTo, "through B");
    std::string seen;
    for (const double end = nowSeconds() + 20;
         seen.find(frame) == std::string::npos && nowSeconds() < end;) {
        std::vector<u8> got;
        onA.board.receive(got, 1, 0.2);
        seen.append(got.begin(), got.end());
    }
    EXPECT_NE(seen.find(frame), std::string::npos) << hex(seen);

    Client c(onA.web);
    c.send("GET /status HTTP/1.1\r\n\r\n");
    const std::string status = bodyOf(c.readResponse(10));
    EXPECT_NE(status.find("\"broker\":\"" + b + "\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"rx_dropped\":0"), std::string::npos) << status;
}
}  // namespace

TEST(MqttCluster, GatewayFailsOverWithItsSessionMirrored) { failover(true); }

// The cluster as RabbitMQ makes it by default: B accepts A's gateway but cannot resume its
// session, whose queue lived on A.
TEST(MqttCluster, GatewayFailsOverWhereItsSessionIsLost) { failover(false); }
