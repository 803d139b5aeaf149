// tools/fleet against a real broker: one line per gateway with its retained status and the
// packets it published in the interval, sorted by name between two totals lines, from
// messages a test client publishes and from a real gateway on a pseudo-terminal board; and
// the plain errors of a missing broker, a missing mosquitto_sub and a malformed interval.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "board.h"
#include "broker.h"
#include "process.h"

namespace {
using Lines = std::vector<std::vector<std::string>>;

// Connections the broker holds: its own ends of established TCP connections to `port`.
int brokerSessions(unsigned short port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    int n = 0;
    std::getline(tcp, line);  // the column heads
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state;
        f >> slot >> local >> remote >> state;
        const unsigned long localPort = strtoul(local.substr(local.find(':') + 1).c_str(), 0, 16);
        n += localPort == port && state == "01";
    }
    return n;
}

// Starts fleet on `broker` for `seconds` and returns once its subscription stands: the broker
// holds one more connection, and a second has passed for the subscribe that follows it.
std::unique_ptr<Process> startFleet(const Broker& broker, int seconds) {
    const int before = brokerSessions(broker.port());
    std::unique_ptr<Process> p(new Process(
        QG_FLEET, {"-p", std::to_string(broker.port()), "-i", std::to_string(seconds)}));
    for (const double end = nowSeconds() + 10; nowSeconds() < end; usleep(10000)) {
        if (brokerSessions(broker.port()) > before) break;
    }
    usleep(1000000);  // generous: a loaded machine may be slow to run mosquitto_sub on
    return p;
}

// Fleet's gateway lines, split into words, between its totals line and heading at the top and
// the same totals line at the bottom; the totals line goes to `totals`.
Lines rows(Process& p, int* status, std::string* totals = nullptr) {
    *status = p.waitExit(30);
    p.readOutput(100);
    std::istringstream out(p.out());
    std::string first, line, last;
    Lines rows;
    std::getline(out, first);
    std::getline(out, line);
    EXPECT_EQ(line.substr(0, 11), "NAME       ") << p.out() << p.err();
    while (std::getline(out, line)) {
        if (out.peek() == EOF) {
            last = line;
            break;
        }
        std::istringstream f(line);
        rows.emplace_back();
        for (std::string w; f >> w;) rows.back().push_back(w);
    }
    EXPECT_EQ(first, last) << p.out();
    if (totals != nullptr) *totals = first;
    return rows;
}
}  // namespace

TEST(Fleet, ListsEachGatewayWithItsStatusAndPacketRate) {
    Broker broker;
    ASSERT_TRUE(broker.running());
    MqttClient client(broker.port(), "nothing");
    ASSERT_TRUE(client.subscribed());
    ASSERT_TRUE(client.publish("quillgate/alpha/status", "online", true));
    ASSERT_TRUE(client.publish("quillgate/beta/status", "offline", true));
    auto fleet = startFleet(broker, 3);
    // Records are binary: line ends, blanks and zero bytes must not split or end a message.
    const std::string record("\x03\xff\xff\x74\x01\x01\x01\x74\x01\n \0", 12);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(client.publish("quillgate/alpha/rx", record));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(client.publish("quillgate/gamma/rx", record));
    ASSERT_TRUE(client.publish("quillgate/alpha/tx", record));  // to a board, not from it
    ASSERT_TRUE(client.publish("elsewhere/delta/rx", record));  // another application's
    int status = -1;
    std::string totals;
    const Lines got = rows(*fleet, &status, &totals);
    EXPECT_EQ(status, 0) << fleet->err();
    EXPECT_EQ(totals,
              "3 gateways: 1 online, 1 offline, 1 unknown; 9 packets in 3 s, 3.0 per second");
    const Lines want = {{"alpha", "online", "6", "2.0"},
                        {"beta", "offline", "0", "0.0"},
                        {"gamma", "unknown", "3", "1.0"}};
    EXPECT_EQ(got, want) << fleet->out();
}

// Twelve gateways, told in no order: the table lists them by name, numbers within names read
// as numbers, in aligned columns that widen for a long name, between two totals lines.
TEST(Fleet, SortsByNameAndTotalsTheFleet) {
    Broker broker;
    ASSERT_TRUE(broker.running());
    MqttClient client(broker.port(), "nothing");
    ASSERT_TRUE(client.subscribed());
    const struct {
        std::string name, status;  // status empty: heard only on rx
        int packets;
    } fleet[] = {
        {"gw-10", "online", 2},    {"gw-2", "online", 4},
        {"gw-1", "offline", 0},    {"zeta", "", 6},
        {"gw-9", "online", 0},     {"gw-11", "online", 1},
        {"Basement", "online", 3}, {"gw-3", "", 2},
        {"gw-100", "offline", 0},  {"edge-7b", "online", 1},
        {"gw-20", "online", 5},    {"greenhouse-north-annex-03", "online", 2},
    };
    for (const auto& g : fleet) {
        if (!g.status.empty()) {
            ASSERT_TRUE(client.publish("quillgate/" + g.name + "/status", g.status, true));
        }
    }
    auto fleetTool = startFleet(broker, 4);
    const std::string record("\x03\xff\xff\x74\x01\x01\x01\x74\x01\x00\x01\x02", 12);
    for (const auto& g : fleet) {
        for (int i = 0; i < g.packets; ++i) {
            ASSERT_TRUE(client.publish("quillgate/" + g.name + "/rx", record));
        }
    }
    EXPECT_EQ(fleetTool->waitExit(30), 0) << fleetTool->err();
    fleetTool->readOutput(100);
    const std::string totals =
        "12 gateways: 8 online, 2 offline, 2 unknown; 26 packets in 4 s, 6.5 per second\n";
    EXPECT_EQ(fleetTool->out(), totals +
                                    "NAME                      STATUS    PACKETS PER_SECOND\n"
                                    "Basement                  online          3        0.8\n"
                                    "edge-7b                   online          1        0.2\n"
                                    "greenhouse-north-annex-03 online          2        0.5\n"
                                    "gw-1                      offline         0        0.0\n"
                                    "gw-2                      online          4        1.0\n"
                                    "gw-3                      unknown         2        0.5\n"
                                    "gw-9                      online          0        0.0\n"
                                    "gw-10                     online          2        0.5\n"
                                    "gw-11                     online          1        0.2\n"
                                    "gw-20                     online          5        1.2\n"
                                    "gw-100                    offline         0        0.0\n"
                                    "zeta                      unknown         6        1.5\n" +
                                    totals);
}

// A real gateway: online with the packets its board sent, then offline by its last will once
// it is killed.
TEST(Fleet, FollowsARealGatewayToItsLastWill) {
    Broker broker;
    ASSERT_TRUE(broker.running());
    MqttClient watch(broker.port(), "quillgate/+/status");
    ASSERT_TRUE(watch.subscribed());
    PtyBoard board;
    Process gw(QUILLGATE_BIN, {board.path(), std::to_string(freeLoopbackPort()), "/tmp"}, "",
               {"QUILLGATE_MQTT=" + broker.address(), "QUILLGATE_NAME=bench-1"});
    ASSERT_TRUE(watch.waitMessage("quillgate/bench-1/status", "online", 10)) << gw.out();

    // Four seconds: at least three of them left for the packets once the subscription stands.
    auto fleet = startFleet(broker, 4);
    for (int i = 0; i < 4; ++i) board.send(makeFrame(8, static_cast<u8>(i)));
    int status = -1;
    std::string totals;
    EXPECT_EQ(rows(*fleet, &status, &totals), (Lines{{"bench-1", "online", "4", "1.0"}}))
        << fleet->out();
    EXPECT_EQ(totals,
              "1 gateway: 1 online, 0 offline, 0 unknown; 4 packets in 4 s, 1.0 per second");
    EXPECT_EQ(status, 0) << fleet->err();

    gw.kill();
    ASSERT_TRUE(watch.waitMessage("quillgate/bench-1/status", "offline", 10));
    fleet = startFleet(broker, 1);
    EXPECT_EQ(rows(*fleet, &status), (Lines{{"bench-1", "offline", "0", "0.0"}})) << fleet->out();
}

TEST(Fleet, SaysPlainlyWhatStopsIt) {
    const std::string port = std::to_string(freeLoopbackPort());  // nothing listens there
    const struct {
        std::vector<std::string> args, env;
        int status;
        std::string err;
    } cases[] = {
        {{"-p", port, "-i", "1"},
         {},
         1,
         "fleet: 127.0.0.1:" + port + ": Error: Connection refused"},
        {{"-i", "1"},
         {"PATH=/nonexistent"},
         2,
         "fleet: mosquitto_sub not found; install it: apt-get install mosquitto-clients"},
        {{"-i", "0.5"}, {}, 2, "fleet: -i takes whole seconds, 1 or more"},
        {{"-x"}, {}, 2, "usage: fleet [-h HOST] [-p PORT] [-i SECONDS]"},
    };
    for (const auto& c : cases) {
        Process p(QG_FLEET, c.args, "", c.env);
        EXPECT_EQ(p.waitExit(30), c.status) << c.err;
        p.readOutput(100);
        EXPECT_NE(p.err().find(c.err + "\n"), std::string::npos) << p.err();
        EXPECT_EQ(p.out(), "") << c.err;
    }
}
