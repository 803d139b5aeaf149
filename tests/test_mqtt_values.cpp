// The board's named values over the MQTT bridge against a real broker on loopback: the real
// executable with a board description, on a pseudo-terminal board sending the demo board's
// packets byte for byte or on boardsim itself, Debian's mosquitto, and a libmosquitto client
// on values/# and homeassistant/#.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "broker.h"
#include "client.h"
#include "files.h"
#include "gateway.h"
#include "process.h"
#include "version.h"

namespace {
const std::string kName = "bench-a";
const std::string kTick = "\x01\x01\x74\x01", kSensor = "\x01\x02\x10\x05";
const std::string kTickTopic = "quillgate/" + kName + "/values/01.01.74.01";
const std::string kSensorTopic = "quillgate/" + kName + "/values/01.02.10.05";

// The demo board's packets: its telemetry as text pairs, and its sensor's binary record.
// The counter's unit holds a quote and a backslash, which its config must escape.
const char kDescription[] = R"(
[[packet]]
from = "01.01.74.01"
format = "text"

[[packet]]
from = "01.02.10.05"
match = "a5"
[[packet.field]]
name = "temperature"
offset = 1
type = "i16le"
scale = 0.01
unit = "°C"
[[packet.field]]
name = "supply"
offset = 3
type = "u16le"
unit = "mV"
[[packet.field]]
name = "count"
offset = 5
type = "u32le"
unit = "\"n\\"
)";

// The text of the payload boardsim traces as "... from 01.01.74.01: 74 69 63 6b ..." whose
// text begins with `head`; "" when there is none.
std::string tracedText(const std::string& out, const std::string& head) {
    const std::string from = " from 01.01.74.01: ";
    for (size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + 1)) {
        std::string text;
        unsigned byte = 0;
        int used = 0;
        for (const char* p = out.c_str() + at + from.size();
             *p != '\n' && sscanf(p, "%2x%n", &byte, &used) == 1; p += used + (p[used] == ' '))
            text += static_cast<char>(byte);
        if (text.rfind(head, 0) == 0) return text;
    }
    return "";
}

// The wire frame of a packet the board sends from `from4` to the gateway.
std::vector<u8> packetFrom(const std::string& from4, const std::string& payload) {
    std::vector<u8> f = {0x55, 0xFF, 0x00, static_cast<u8>(payload.size()), 0xFF, 0xFF,
                         static_cast<u8>(from4[2]), static_cast<u8>(from4[3])};
    f.insert(f.end(), from4.begin(), from4.end());
    f.insert(f.end(), payload.begin(), payload.end());
    while (f.size() % 4 != 0) f.push_back(0);
    f.insert(f.end(), 4, 0);
    return withRightCrc(f);
}

// The sensor's record: 21.5 °C, 3300 mV, count 123456.
const std::string kSensorPayload("\xa5\x66\x08\xe4\x0c\x40\xe2\x01\x00", 9);
const std::string kTickPayload = "tick 7 up 3.5s rx 2";

// The gateway with the description, bridged to `broker` under `name`, on a pty board.
struct Described {
    // `boardPath`: another board's device than `board`'s; `more`: kinds after the demo's.
    Described(const Broker& broker, const std::vector<std::string>& env = {},
              const std::string& name = kName, const std::string& boardPath = "",
              const std::string& more = "") {
        char tmpl[] = "/tmp/qg-mqtt-values-XXXXXX";
        dir = mkdtemp(tmpl);
        writeFile(dir + "/board.toml", kDescription + more);
        web = freeLoopbackPort();
        std::vector<std::string> all = {"QUILLGATE_MQTT=" + broker.address(),
                                        "QUILLGATE_NAME=" + name,
                                        "QUILLGATE_BOARD=" + dir + "/board.toml"};
        all.insert(all.end(), env.begin(), env.end());
        gateway = std::make_unique<Process>(
            QUILLGATE_BIN,
            std::vector<std::string>{boardPath.empty() ? board.path() : boardPath,
                                     std::to_string(web), dir},
            "", all);
        serving = loopbackListening(web, 10);
    }
    ~Described() {
        gateway.reset();
        system(("rm -rf " + dir).c_str());
    }
    PtyBoard board;
    std::string dir;
    unsigned short web = 0;
    std::unique_ptr<Process> gateway;
    bool serving = false;
};

// The payloads that arrived on `topic`.
std::vector<MqttClient::Message> on(MqttClient& c, const std::string& topic) {
    std::vector<MqttClient::Message> out;
    for (const auto& m : c.messages())
        if (m.topic == topic) out.push_back(m);
    return out;
}

// Waits for a message on `topic`, at most `seconds`; its payload, or "" when none came.
std::string awaitOn(MqttClient& c, const std::string& topic, double seconds) {
    for (const double end = nowSeconds() + seconds;; usleep(20000)) {
        const auto got = on(c, topic);
        if (!got.empty()) return got.front().payload;
        if (nowSeconds() > end) return "";
    }
}

// `json` is {"t":T,REST with T the wall-clock time within a minute: REST, else "".
std::string afterTime(const std::string& json) {
    const std::string head = "{\"t\":";
    if (json.rfind(head, 0) != 0) return "";
    char* end = nullptr;
    const double t = strtod(json.c_str() + head.size(), &end);
    if (t < time(nullptr) - 60.0 || t > time(nullptr) + 60.0) return "";
    return std::string(end);
}

// `bytes` as the packet trace shows them: each byte as "  xx".
std::string traced(const std::string& bytes) {
    std::string out;
    for (const char c : bytes) {
        char b[8];
        snprintf(b, sizeof b, "  %02x", static_cast<unsigned char>(c));
        out += b;
    }
    return out;
}

std::string configTopic(const std::string& id) { return "homeassistant/sensor/" + id + "/config"; }

class MqttValues : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(broker.running()); }
    Broker broker;
};
}  // namespace

// Each packet's values on values/FROM as the values JSON, not retained; no discovery config
// without the setting, and nothing dropped.
TEST_F(MqttValues, EachPacketsValuesReachItsSourcesTopic) {
    MqttClient values(broker.port(), "quillgate/" + kName + "/values/#");
    MqttClient ha(broker.port(), "homeassistant/#");
    ASSERT_TRUE(values.subscribed() && ha.subscribed());
    Described g(broker);
    ASSERT_TRUE(g.serving) << g.gateway->out();
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected:", 10)) << g.gateway->out();

    g.board.send(packetFrom(kTick, kTickPayload));
    g.board.send(packetFrom(kSensor, kSensorPayload));
    EXPECT_EQ(afterTime(awaitOn(values, kTickTopic, 10)), ",\"tick\":7,\"up\":3.5,\"rx\":2}")
        << g.gateway->out();
    EXPECT_EQ(afterTime(awaitOn(values, kSensorTopic, 10)),
              ",\"temperature\":21.5,\"supply\":3300,\"count\":123456}");
    // The values are those of the text the trace shows.
    EXPECT_TRUE(g.gateway->waitFor(traced(kTickPayload), 5)) << g.gateway->out();
    usleep(300000);
    EXPECT_EQ(values.messages().size(), 2u);
    for (const auto& m : values.messages()) EXPECT_FALSE(m.retained) << m.topic;
    EXPECT_TRUE(ha.messages().empty()) << ha.messages().front().topic;
    EXPECT_EQ(statusFigure(g.web, "\"values_dropped\":%lld"), 0);
}

// With discovery, a retained config for each described field on connecting, and for each
// pair of the text kind once seen; a subscriber that comes later finds them all.
TEST_F(MqttValues, DiscoveryConfigsNameEveryFieldRetained) {
    MqttClient ha(broker.port(), "homeassistant/#");
    ASSERT_TRUE(ha.subscribed());
    Described g(broker, {"QUILLGATE_MQTT_DISCOVERY=homeassistant"});
    ASSERT_TRUE(g.serving) << g.gateway->out();
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected:", 10)) << g.gateway->out();
    const std::string sensorId = "quillgate_bench-a_01021005_";
    const std::string device =
        "\"availability_topic\":\"quillgate/bench-a/status\",\"payload_available\":\"online\","
        "\"payload_not_available\":\"offline\",\"device\":{\"identifiers\":[\"quillgate_bench-a\"],"
        "\"name\":\"quillgate bench-a\",\"manufacturer\":\"quillgate\",\"model\":\"gateway\","
        "\"sw_version\":\"" +
        std::to_string(N_CURRENT_VERSION) + "\"}}";
    EXPECT_EQ(awaitOn(ha, configTopic(sensorId + "temperature"), 10),
              "{\"name\":\"temperature\",\"unique_id\":\"" + sensorId +
                  "temperature\",\"state_topic\":\"" + kSensorTopic +
                  "\",\"value_template\":\"{{ value_json.temperature }}\","
                  "\"unit_of_measurement\":\"°C\",\"state_class\":\"measurement\"," +
                  device);
    EXPECT_NE(awaitOn(ha, configTopic(sensorId + "supply"), 10)
                  .find(",\"unit_of_measurement\":\"mV\",\"state_class\":\"measurement\","),
              std::string::npos);
    EXPECT_NE(awaitOn(ha, configTopic(sensorId + "count"), 10)
                  .find(",\"unit_of_measurement\":\"\\\"n\\\\\",\"state_class\""),
              std::string::npos);

    g.board.send(packetFrom(kTick, kTickPayload));
    for (const std::string field : {"tick", "up", "rx"}) {
        const std::string id = "quillgate_bench-a_01017401_" + field;
        EXPECT_EQ(awaitOn(ha, configTopic(id), 10),
                  "{\"name\":\"" + field + "\",\"unique_id\":\"" + id + "\",\"state_topic\":\"" +
                      kTickTopic + "\",\"value_template\":\"{{ value_json." + field +
                      " }}\",\"state_class\":\"measurement\"," + device)
            << field;
    }
    usleep(300000);
    EXPECT_EQ(ha.messages().size(), 6u);
    MqttClient later(broker.port(), "homeassistant/#");
    EXPECT_EQ(later.waitCount(6, 10), 6u);
    for (const auto& m : later.messages()) EXPECT_TRUE(m.retained) << m.topic;
}

// A broker started afresh has lost the retained configs: the gateway publishes them again
// as it connects; values from while it was away wait and go out then. A name with a quote
// and a space stands escaped in the JSON and as '_' in the ids.
TEST_F(MqttValues, ConfigsComeAgainOnEveryConnection) {
    const std::string name = "lab \"3\"";
    Described g(broker, {"QUILLGATE_MQTT_DISCOVERY=homeassistant"}, name);
    ASSERT_TRUE(g.serving) << g.gateway->out();
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected:", 10)) << g.gateway->out();
    const std::string topic = configTopic("quillgate_lab__3__01021005_temperature");
    const std::string escaped = "\"state_topic\":\"quillgate/lab \\\"3\\\"/values/01.02.10.05\"";
    {
        MqttClient first(broker.port(), topic);
        EXPECT_NE(awaitOn(first, topic, 10).find(escaped), std::string::npos);
    }
    broker.stop();
    ASSERT_TRUE(g.gateway->waitFor("MQTT lost:", 10)) << g.gateway->out();
    // Meanwhile the values wait, and go out once the broker is back.
    g.board.send(packetFrom(kSensor, kSensorPayload));
    usleep(300000);
    ASSERT_TRUE(broker.start());
    MqttClient again(broker.port(), topic);
    MqttClient values(broker.port(), "quillgate/lab \"3\"/values/#");
    ASSERT_TRUE(again.subscribed() && values.subscribed());
    const std::string config = awaitOn(again, topic, 40);
    EXPECT_NE(config.find(escaped), std::string::npos) << g.gateway->out();
    EXPECT_NE(awaitOn(values, "quillgate/lab \"3\"/values/01.02.10.05", 10).find("\"temperature\""),
              std::string::npos);
    EXPECT_EQ(statusFigure(g.web, "\"values_dropped\":%lld"), 0);
    Client metrics(g.web);
    metrics.send("GET /metrics HTTP/1.1\r\n\r\n");
    EXPECT_NE(bodyOf(metrics.readResponse(10))
                  .find("\nquillgate_bridge_dropped_total{topic=\"values\"} 0\n"),
              std::string::npos);
    EXPECT_NE(config.find("\"identifiers\":[\"quillgate_lab__3_\"],\"name\":\"quillgate lab "
                          "\\\"3\\\"\""),
              std::string::npos)
        << config;
}

// A text field is a sensor without unit or state class, so that Home Assistant keeps its
// value as text: once its first value shows it is text, its config says so.
TEST_F(MqttValues, ATextFieldIsASensorWithoutUnit) {
    MqttClient ha(broker.port(), "homeassistant/#");
    MqttClient values(broker.port(), "quillgate/" + kName + "/values/#");
    ASSERT_TRUE(ha.subscribed() && values.subscribed());
    const std::string door = "[[packet]]\nfrom = \"01.02.10.06\"\n[[packet.field]]\n"
                             "name = \"door\"\noffset = 0\ntype = \"text\"\nlength = 8\n";
    Described g(broker, {"QUILLGATE_MQTT_DISCOVERY=homeassistant"}, kName, "", door);
    ASSERT_TRUE(g.serving) << g.gateway->out();
    const std::string id = "quillgate_bench-a_01021006_door";
    ASSERT_FALSE(awaitOn(ha, configTopic(id), 10).empty()) << g.gateway->out();
    g.board.send(packetFrom("\x01\x02\x10\x06", std::string("open\0\0\0\0", 8)));
    EXPECT_EQ(afterTime(awaitOn(values, "quillgate/" + kName + "/values/01.02.10.06", 10)),
              ",\"door\":\"open\"}");
    const std::string want = "{\"name\":\"door\",\"unique_id\":\"" + id +
                             "\",\"state_topic\":\"quillgate/bench-a/values/01.02.10.06\","
                             "\"value_template\":\"{{ value_json.door }}\",\"availability_topic\"";
    EXPECT_TRUE(waitUntil(
        [&] {
            const auto got = on(ha, configTopic(id));
            return got.size() == 2 && got.back().payload.rfind(want, 0) == 0;
        },
        10))
        << on(ha, configTopic(id)).back().payload;
}

// A description read again on SIGHUP: the configs name its fields, a new one among them,
// whose name, one of a dict's members in a template, is read as an item.
TEST_F(MqttValues, ANewDescriptionIsAnnounced) {
    MqttClient ha(broker.port(), "homeassistant/#");
    ASSERT_TRUE(ha.subscribed());
    Described g(broker, {"QUILLGATE_MQTT_DISCOVERY=homeassistant"});
    ASSERT_TRUE(g.serving) << g.gateway->out();
    const std::string items = configTopic("quillgate_bench-a_01021005_items");
    ASSERT_FALSE(awaitOn(ha, configTopic("quillgate_bench-a_01021005_count"), 10).empty());
    writeFile(g.dir + "/board.toml", std::string(kDescription) +
                                         "[[packet.field]]\nname = \"items\"\noffset = 0\n"
                                         "type = \"u8\"\n");
    kill(g.gateway->pid(), SIGHUP);
    EXPECT_NE(awaitOn(ha, items, 10)
                  .find("\"value_template\":\"{{ value_json['items'] }}\",\"state_class\":"
                        "\"measurement\",\"availability"),
              std::string::npos)
        << g.gateway->out();
}

// boardsim's own telemetry: each tick's values are the pairs of the text its trace shows.
TEST_F(MqttValues, BoardsimTelemetryIsTheTextItTraces) {
    Process sim(BOARDSIM_BIN, {"--pty", "--telemetry", "5"});
    ASSERT_TRUE(sim.waitFor("pty ", 5)) << sim.out();
    const size_t at = sim.out().find("pty ") + 4;
    const std::string pty = sim.out().substr(at, sim.out().find('\n', at) - at);
    MqttClient values(broker.port(), kTickTopic);
    ASSERT_TRUE(values.subscribed());
    Described g(broker, {}, kName, pty);
    ASSERT_TRUE(g.serving) << g.gateway->out();
    ASSERT_EQ(values.waitCount(3, 20), 3u) << g.gateway->out();
    sim.readOutput(200);
    for (const auto& m : on(values, kTickTopic)) {
        const std::string rest = afterTime(m.payload);
        unsigned tick = 0;
        ASSERT_EQ(sscanf(rest.c_str(), ",\"tick\":%u,", &tick), 1) << m.payload;
        const std::string text = tracedText(sim.out(), "tick " + std::to_string(tick) + " ");
        double up = 0;
        unsigned rx = 0;
        ASSERT_EQ(sscanf(text.c_str(), "tick %*u up %lfs rx %u", &up, &rx), 2) << sim.out();
        char want[128];
        snprintf(want, sizeof want, ",\"tick\":%u,\"up\":%.10g,\"rx\":%u}", tick, up, rx);
        EXPECT_EQ(rest, want) << text;
    }
}
