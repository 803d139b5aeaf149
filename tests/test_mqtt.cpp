// The MQTT bridge against a real broker on loopback: the real executable on a pseudo-terminal
// board, Debian's mosquitto with a configuration of its own, and a libmosquitto client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "board.h"
#include "boardrecords.h"
#include "broker.h"
#include "client.h"
#include "files.h"
#include "gateway.h"
#include "mqtt.h"
#include "process.h"
#include "records.h"

namespace {
const std::string kAddress = "\x01\x02\x10\x05";
const std::string kName = "bench-a";
const std::string kRx = "quillgate/" + kName + "/rx";
const std::string kTx = "quillgate/" + kName + "/tx";
const std::string kStatus = "quillgate/" + kName + "/status";
const std::string kFile = "served\n";

// The record a long poll or "rx" carries for `frame` (as made by makeFrame).
std::string recordOf(const std::vector<u8>& frame) {
    return std::string(frame.begin() + 3, frame.begin() + 12 + frame[3]);
}

// A web root with one file, the board on a pty, and the gateway bridged to `broker`.
struct Bridged {
    explicit Bridged(const Broker& broker, const std::vector<std::string>& env = {}) {
        char tmpl[] = "/tmp/qg-mqtt-XXXXXX";
        root = mkdtemp(tmpl);
        std::ofstream(root + "/f.txt") << kFile;
        web = freeLoopbackPort();
        std::vector<std::string> all = {"QUILLGATE_MQTT=" + broker.address(),
                                        "QUILLGATE_NAME=" + kName};
        all.insert(all.end(), env.begin(), env.end());
        gateway = std::make_unique<Process>(
            QUILLGATE_BIN, std::vector<std::string>{board.path(), std::to_string(web), root}, "",
            all);
        serving = loopbackListening(web, 10);
    }
    ~Bridged() {
        gateway.reset();
        system(("rm -rf " + root).c_str());
    }
    bool servesFile() {
        Client c(web);
        c.send("GET /f.txt HTTP/1.1\r\n\r\n");
        return bodyOf(c.readResponse(10)) == kFile;
    }
    // The records of one long poll: what the board sent and nobody took yet.
    std::string poll() {
        Client c(web);
        c.send("GET /s HTTP/1.1\r\n\r\n");
        return bodyOf(c.readResponse(10));
    }
    PtyBoard board;
    std::string root;
    unsigned short web = 0;
    std::unique_ptr<Process> gateway;
    bool serving = false;
};

std::vector<std::string> payloads(MqttClient& c, const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& m : c.messages())
        if (m.topic == topic) out.push_back(m.payload);
    return out;
}

// The frames the board received within `seconds`, until `want` is among them.
std::string boardReceives(PtyBoard& board, const std::string& want, double seconds) {
    std::string seen;
    for (const double end = nowSeconds() + seconds; nowSeconds() < end;) {
        std::vector<u8> got;
        board.receive(got, 1, 0.2);
        seen.append(got.begin(), got.end());
        if (seen.find(want) != std::string::npos) break;
    }
    return seen;
}

// Reads what `p` prints for `seconds`.
void readFor(Process& p, double seconds) {
    for (const double end = nowSeconds() + seconds; nowSeconds() < end;) p.readOutput(50);
}

// Each case with a broker of its own, started afresh.
class Mqtt : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(broker.running()); }
    Broker broker;
};

const std::string kPassword = "gw-pass-5e1b";      // the gateway's, user gw
const std::string kOpsPassword = "ops-pass-93c4";  // the test client's, user ops

// The files of a broker that wants a login and speaks TLS: its password file and ACL, the
// gateway's password file, a CA with the broker's certificate for 127.0.0.1 and localhost
// and one for another name, and a CA that signed neither. Made by mosquitto_passwd and the
// openssl command line, each time afresh.
struct SecureFiles {
    SecureFiles() {
        char tmpl[] = "/tmp/qg-mqtt-secure-XXXXXX";
        dir = mkdtemp(tmpl);
        writeFile(path("gw.password"), kPassword + "\n");
        // gw may do what the bridge does, and no more; ops stands for whoever drives boards.
        const std::string acl[] = {"user gw",
                                   "topic read " + kTx,
                                   "topic write " + kRx,
                                   "topic write " + kStatus,
                                   "user ops",
                                   "topic readwrite quillgate/#"};
        std::string lines;
        for (const auto& line : acl) lines += line + "\n";
        writeFile(path("acl"), lines);
        made = run("mosquitto_passwd -c -b " + path("passwords") + " gw " + kPassword) &&
               run("mosquitto_passwd -b " + path("passwords") + " ops " + kOpsPassword) &&
               makeCa("ca") && makeCa("other-ca") &&
               makeCertificate("broker", "IP:127.0.0.1,DNS:localhost") &&
               makeCertificate("elsewhere", "DNS:broker.invalid");
    }
    ~SecureFiles() { system(("rm -rf " + dir).c_str()); }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    // The lines for Broker: a login for everyone, the ACL, and TLS listeners on `tls` with
    // the broker's certificate and on `elsewhere` with the one for another name.
    std::string config(unsigned short tls, unsigned short elsewhere) const {
        return "allow_anonymous false\npassword_file " + path("passwords") + "\nacl_file " +
               path("acl") + "\n" + listener(tls, "broker") + listener(elsewhere, "elsewhere");
    }
    bool made = false;
    std::string dir;

  private:
    bool run(const std::string& command) const {
        return system((command + " >>" + path("make.log") + " 2>&1").c_str()) == 0;
    }
    bool makeCa(const std::string& name) const {
        return run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
            " -days 2 -subj /CN=" +
            name + " -keyout " + path(name + ".key") + " -out " + path(name + ".pem") +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign");
    }
    // A server certificate for `names` (subjectAltName), signed by "ca".
    bool makeCertificate(const std::string& name, const std::string& names) const {
        writeFile(path(name + ".ext"),
                  "subjectAltName=" + names + "\nextendedKeyUsage=serverAuth\n");
        return run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
                   " -subj /CN=" +
                   name + " -keyout " + path(name + ".key") + " -out " + path(name + ".csr")) &&
               run("openssl x509 -req -days 2 -CAcreateserial -in " + path(name + ".csr") +
                   " -CA " + path("ca.pem") + " -CAkey " + path("ca.key") + " -extfile " +
                   path(name + ".ext") + " -out " + path(name + ".pem"));
    }
    std::string listener(unsigned short port, const std::string& name) const {
        return "listener " + std::to_string(port) + " 127.0.0.1\ncertfile " + path(name + ".pem") +
               "\nkeyfile " + path(name + ".key") + "\n";
    }
};

// Two loopback ports that were free a moment ago, not the same.
std::vector<unsigned short> freePorts() {
    std::vector<unsigned short> ports;
    while (ports.size() < 2) {
        const unsigned short p = freeLoopbackPort();
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    }
    return ports;
}

// A broker that wants a login, with an ACL, and TLS listeners beside its plain one.
class MqttSecured : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(files.made) << readFile(files.path("make.log"));
        ASSERT_TRUE(broker.running());
    }
    // The gateway's settings: logged in as gw, through `port` with `ca` (a file of `files`)
    // for TLS, or in plain TCP when `ca` is empty.
    std::vector<std::string> settings(unsigned short port, const std::string& ca) const {
        std::vector<std::string> env = {
            "QUILLGATE_MQTT=127.0.0.1:" + std::to_string(port), "QUILLGATE_MQTT_USER=gw",
            "QUILLGATE_MQTT_PASSWORD_FILE=" + files.path("gw.password")};
        if (!ca.empty()) env.push_back("QUILLGATE_MQTT_CAFILE=" + files.path(ca));
        return env;
    }
    SecureFiles files;
    const std::vector<unsigned short> ports = freePorts();
    const unsigned short tls = ports[0], elsewhere = ports[1];
    Broker broker{files.config(tls, elsewhere)};
};
}  // namespace

TEST(MqttSettings, AddressNameAndDefaultName) {
    struct {
        const char* text;
        bool ok;
        const char* host;
        u16 port;
    } addresses[] = {
        {"127.0.0.1:1883", true, "127.0.0.1", 1883},
        {"broker", true, "broker", 1883},
        {"broker:65535", true, "broker", 65535},
        {"broker:", false, "", 0},
        {":1883", false, "", 0},
        {"", false, "", 0},
        {"broker:0", false, "", 0},
        {"broker:65536", false, "", 0},
        {"broker:18x3", false, "", 0},
        {"broker:000001883", false, "", 0},
        {"broker:-1", false, "", 0},
        {"[::1]:1884", true, "::1", 1884},
        {"[fe80::1%eth0]", true, "fe80::1%eth0", 1883},
        {"::1", false, "", 0},
        {"[::1", false, "", 0},
        {"[::1]x", false, "", 0},
        {"[]:1883", false, "", 0},
        {"bro ker:1883", false, "", 0},
    };
    for (const auto& r : addresses) {
        char host[MQTT_HOST_MAX] = "";
        u16 port = 0;
        bool v6 = false;
        EXPECT_EQ(mqttParseAddress(r.text, strlen(r.text), host, port, v6), r.ok) << r.text;
        if (!r.ok) continue;
        EXPECT_STREQ(host, r.host) << r.text;
        EXPECT_EQ(port, r.port) << r.text;
    }
    struct {
        const char* name;
        bool ok;
    } names[] = {{"lab-3", true}, {"a b.c", true},  {"", false},
                 {"a/b", false},  {"a+", false},    {"#", false},
                 {"a\tb", false}, {"a\x7f", false}, {"a\xc3\xa9", true}};
    for (const auto& r : names) EXPECT_EQ(mqttValidName(r.name), r.ok) << r.name;
    EXPECT_FALSE(mqttValidName(std::string(MQTT_NAME_MAX, 'n').c_str()));
    EXPECT_TRUE(mqttValidName(std::string(MQTT_NAME_MAX - 1, 'n').c_str()));

    struct {
        const char* host;
        const char* board;
        const char* name;
    } defaults[] = {
        {"lab", "/dev/ttyUSB0", "lab-ttyUSB0"},
        {"lab", "/dev/serial/by-id/usb-FTDI+x#1", "lab-usb-FTDI_x_1"},
        {"lab", "127.0.0.1:9000", "lab-127.0.0.1-9000"},
        {"ho:st", "10.0.0.2:7", "ho:st-10.0.0.2-7"},
    };
    for (const auto& r : defaults) {
        char name[MQTT_NAME_MAX];
        ASSERT_TRUE(mqttDefaultName(r.host, r.board, name)) << r.board;
        EXPECT_STREQ(name, r.name);
    }
    char name[MQTT_NAME_MAX];
    EXPECT_FALSE(mqttDefaultName(std::string(MQTT_NAME_MAX, 'h').c_str(), "/dev/ttyS0", name));
}

// The tx queue is bounded by link time: 10 s is 1189 packets without payload or 326 of 251
// bytes; records come out whole and in order across the ring's end.
TEST(MqttTxQueue, HoldsTenSecondsOfLinkTimeInOrder) {
    static InputQueue q;
    for (const u8 L : {u8{4}, u8{255}}) {
        u8 record[256] = {L};
        u32 n = 0;
        while (q.put(record)) ++n;
        EXPECT_EQ(n, L == 4 ? 1189u : 326u);
        EXPECT_EQ(q.clear(), n);
    }
    u8 out[256];
    u32 next = 0, taken = 0;
    for (u32 i = 0; i < 3000; ++i) {
        u8 record[256] = {static_cast<u8>(4 + i % 252)};
        memcpy(record + 1, &i, sizeof i);
        ASSERT_TRUE(q.put(record));
        if (i % 3 == 2) continue;  // the queue grows, then wraps
        while (q.records > 100) {
            const u32 n = q.take(out);
            ASSERT_EQ(n, 1u + out[0]);
            memcpy(&taken, out + 1, sizeof taken);
            ASSERT_EQ(taken, next++);
            ASSERT_EQ(out[0], 4 + taken % 252);
        }
    }
}

TEST(MqttSettings, MalformedSettingEndsTheProgramWithItsReason) {
    char tmpl[] = "/tmp/qg-mqtt-settings-XXXXXX";
    const std::string dir = mkdtemp(tmpl), empty = dir + "/empty", text = dir + "/text",
                      missing = dir + "/missing";
    writeFile(empty, "");
    writeFile(text, "a password, no certificate\n");
    const std::string user = "QUILLGATE_MQTT_USER=gw", file = "QUILLGATE_MQTT_PASSWORD_FILE=";
    struct {
        std::vector<std::string> env;
        std::string line;
    } rows[] = {
        {{"QUILLGATE_MQTT=127.0.0.1:99999"},
         "MQTT: QUILLGATE_MQTT must be HOST:PORT, or several separated by commas, not "
         "\"127.0.0.1:99999\""},
        {{"QUILLGATE_NAME=a/b"},
         "MQTT: QUILLGATE_NAME must be one topic level without / + #, not \"a/b\""},
        {{user}, "MQTT: QUILLGATE_MQTT_PASSWORD_FILE must name the password file of user \"gw\""},
        {{file + text},
         "MQTT: QUILLGATE_MQTT_USER must name the user of the password file \"" + text + "\""},
        {{user, file + missing},
         "MQTT: QUILLGATE_MQTT_PASSWORD_FILE must be a readable file, not \"" + missing +
             "\" (No such file or directory)"},
        {{user, file + dir},
         "MQTT: QUILLGATE_MQTT_PASSWORD_FILE must be a readable file, not \"" + dir +
             "\" (Is a directory)"},
        {{user, file + empty},
         "MQTT: QUILLGATE_MQTT_PASSWORD_FILE must hold the password on its first line, not \"" +
             empty + "\" (the line is empty)"},
        {{"QUILLGATE_MQTT_CAFILE=" + missing},
         "MQTT: QUILLGATE_MQTT_CAFILE must be a readable file, not \"" + missing +
             "\" (No such file or directory)"},
        {{"QUILLGATE_MQTT_CAFILE=" + text},
         "MQTT: QUILLGATE_MQTT_CAFILE must hold the CA's certificate, not \"" + text +
             "\" (no PEM certificate in it)"},
        {{"QUILLGATE_MQTT_DISCOVERY=hass"},
         "MQTT: QUILLGATE_MQTT_DISCOVERY must be homeassistant or empty, not \"hass\""},
    };
    for (const auto& r : rows) {
        PtyBoard board;
        std::vector<std::string> env = {"QUILLGATE_MQTT=127.0.0.1:1883"};
        env.insert(env.end(), r.env.begin(), r.env.end());
        Process p(QUILLGATE_BIN, {board.path(), std::to_string(freeLoopbackPort())}, "", env);
        EXPECT_EQ(p.waitExit(10), 3) << r.line;
        EXPECT_NE(p.out().find(r.line + "\n"), std::string::npos) << p.out();
    }
    system(("rm -rf " + dir).c_str());
}

// More packets than the pool holds, with nobody polling: the bridge's copies let the reader
// recycle them, so every one reaches "rx", in order, and no heartbeat does.
TEST_F(Mqtt, EveryPacketReachesRxInOrder) {
    MqttClient rx(broker.port(), kRx);
    ASSERT_TRUE(rx.subscribed());
    Bridged g(broker);
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected: " + broker.address() + " as " + kName, 10))
        << g.gateway->out();

    // The trace of 300 packets would fill the output pipe and stop the gateway: they go in
    // batches small enough for the pipe, and the output is read while "rx" catches up.
    std::vector<std::string> want;
    for (int i = 0; i < 300; ++i) {
        const auto frame = makeFrame(static_cast<u8>(1 + (i * 37) % 255), static_cast<u8>(i));
        want.push_back(recordOf(frame));
        g.board.send(frame);
        if (i % 50 == 0) g.board.send(heartBeatBytes());
        if (want.size() % 10 != 0 && want.size() != 300) continue;
        for (const double end = nowSeconds() + 10; nowSeconds() < end;) {
            g.gateway->discardOutput(5);
            if (rx.waitCount(want.size(), 0.005) >= want.size()) break;
        }
    }
    usleep(200000);  // nothing more may follow
    const auto got = payloads(rx, kRx);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(hex(got[i]), hex(want[i])) << "packet " << i;
    for (const auto& m : rx.messages()) EXPECT_FALSE(m.retained);
    EXPECT_TRUE(g.servesFile());
}

// A message holds input records as a POST "/s" body does; a record cut off by the message's
// end is dropped, with a line saying so.
TEST_F(Mqtt, TxRecordsReachTheBoardAsExactFrames) {
    Bridged g(broker);
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected:", 10)) << g.gateway->out();
    MqttClient tx(broker.port(), "unused/topic");

    const std::string a = std::string(7, 'a') + "1", b(255 - 4, 'b');
    ASSERT_TRUE(tx.publish(kTx, inputRecord(kAddress, a) + inputRecord(kAddress, b)));
    const std::string frames = boardFrame(kAddress, a) + boardFrame(kAddress, b);
    EXPECT_NE(boardReceives(g.board, frames, 10).find(frames), std::string::npos);

    const std::string c = "cccc", cut = inputRecord(kAddress, "dddd").substr(0, 6);
    ASSERT_TRUE(tx.publish(kTx, inputRecord(kAddress, c) + cut));
    EXPECT_TRUE(
        g.gateway->waitFor("MQTT tx: the message ends inside a record, which is dropped", 10));
    const std::string seen = boardReceives(g.board, boardFrame(kAddress, c), 10);
    EXPECT_NE(seen.find(boardFrame(kAddress, c)), std::string::npos);
    // The cut record's bytes do not begin the next message's record.
    ASSERT_TRUE(tx.publish(kTx, inputRecord(kAddress, a)));
    EXPECT_NE(boardReceives(g.board, boardFrame(kAddress, a), 10).find(boardFrame(kAddress, a)),
              std::string::npos);
}

TEST_F(Mqtt, StatusIsOnlineThenOfflineWhenTheGatewayIsKilled) {
    MqttClient status(broker.port(), kStatus);
    ASSERT_TRUE(status.subscribed());
    Bridged g(broker);
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(status.waitMessage(kStatus, "online", 10));
    g.gateway->kill();
    ASSERT_TRUE(status.waitMessage(kStatus, "offline", 10));
    // Retained: a fleet view that starts later still learns it.
    MqttClient later(broker.port(), kStatus);
    ASSERT_TRUE(later.waitMessage(kStatus, "offline", 10));
    EXPECT_TRUE(later.messages().front().retained);
}

// A clean stop tells the broker itself: status 0 within 2 s and "offline" retained, without
// waiting for the broker to notice a lost connection.
TEST_F(Mqtt, SigtermPublishesOfflineAndEndsWithStatus0) {
    MqttClient status(broker.port(), kStatus);
    ASSERT_TRUE(status.subscribed());
    Bridged g(broker);
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(status.waitMessage(kStatus, "online", 10));
    const double sent = nowSeconds();
    kill(g.gateway->pid(), SIGTERM);
    EXPECT_EQ(g.gateway->waitExit(5), 0) << g.gateway->err();
    EXPECT_LT(nowSeconds() - sent, 2.0);
    EXPECT_EQ(g.gateway->out().find("MQTT lost"), std::string::npos) << g.gateway->out();
    MqttClient later(broker.port(), kStatus);
    ASSERT_TRUE(later.waitMessage(kStatus, "offline", 10));
    EXPECT_TRUE(later.messages().front().retained);
}

// The broker stopped and started again: the gateway serves the web and the board meanwhile,
// reconnects by itself and counts what it could not publish.
TEST_F(Mqtt, BrokerRestartIsSurvived) {
    Bridged g(broker);
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected:", 10)) << g.gateway->out();
    broker.stop();
    ASSERT_TRUE(g.gateway->waitFor("MQTT lost: " + broker.address() + " (", 10))
        << g.gateway->out();

    const int away = 5;
    std::string polled;
    for (int i = 0; i < away; ++i) {
        const auto frame = makeFrame(8, static_cast<u8>(10 * i));
        g.board.send(frame);
        polled += recordOf(frame);
    }
    // A poll answers with what waits at that moment: later packets go to the next one.
    std::string got;
    for (const double end = nowSeconds() + 10; got.size() < polled.size() && nowSeconds() < end;)
        got += g.poll();
    EXPECT_EQ(hex(got), hex(polled)) << "the long poll still gets the board's packets";
    EXPECT_TRUE(g.servesFile());
    const std::string record = inputRecord(kAddress, "post");
    Client post(g.web);
    post.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" +
              record);
    EXPECT_EQ(bodyOf(post.readResponse(10)), "200 OK");
    const std::string frame = boardFrame(kAddress, "post");
    EXPECT_NE(boardReceives(g.board, frame, 10).find(frame), std::string::npos);

    ASSERT_TRUE(broker.start());
    MqttClient rx(broker.port(), kRx);
    ASSERT_TRUE(rx.subscribed());
    const std::string again =
        "MQTT connected: " + broker.address() + " as " + kName + " (0 packets dropped while away)";
    ASSERT_TRUE(g.gateway->waitFor(again, 40)) << g.gateway->out();
    const auto frameAfter = makeFrame(4, 99);
    g.board.send(frameAfter);
    ASSERT_TRUE(rx.waitMessage(kRx, recordOf(frameAfter), 10));
    // The outbox kept the packets of the broker's absence, and they went first, in order.
    std::string carried;
    for (const auto& m : payloads(rx, kRx)) carried += m;
    EXPECT_EQ(hex(carried), hex(polled + recordOf(frameAfter)));
}

// A broker away longer than the outbox holds: the oldest packets go, exactly those counted,
// and the newest arrive in order once it is back.
TEST_F(Mqtt, OutboxOverflowDropsTheOldestAndCountsThem) {
    // No trace: a test that reads the gateway's output only now and then must not hold it up.
    Bridged g(broker, {"QUILLGATE_MQTT_OUTBOX=65536", "QUILLGATE_TRACE=off"});
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected:", 10)) << g.gateway->out();
    broker.stop();
    ASSERT_TRUE(g.gateway->waitFor("MQTT lost: ", 10)) << g.gateway->out();
    // Records of 264 bytes: 248 fit in 65536 bytes.
    const int sent = 300, fit = 65536 / (9 + 255);
    std::vector<std::string> records;
    for (int i = 0; i < sent; ++i) {
        auto frame = makeFrame(255, static_cast<u8>(i));
        frame[12] = static_cast<u8>(i >> 8);  // each payload its own
        frame = withRightCrc(frame);
        g.board.send(frame);
        records.push_back(recordOf(frame));
    }
    const std::string waiting = "\"outbox\":{\"packets\":" + std::to_string(fit) + ",";
    std::string status;
    for (const double end = nowSeconds() + 20; nowSeconds() < end; usleep(50000)) {
        Client c(g.web);
        c.send("GET /status HTTP/1.1\r\n\r\n");
        status = bodyOf(c.readResponse(10));
        if (status.find(waiting) != std::string::npos) break;
    }
    ASSERT_NE(status.find(waiting), std::string::npos) << status;
    ASSERT_TRUE(broker.start());
    MqttClient rx(broker.port(), kRx);
    ASSERT_TRUE(rx.subscribed());
    const std::string again = "MQTT connected: " + broker.address() + " as " + kName + " (" +
                              std::to_string(sent - fit) + " packets dropped while away)";
    ASSERT_TRUE(g.gateway->waitFor(again, 40)) << g.gateway->out();
    ASSERT_EQ(rx.waitCount(fit, 20), static_cast<size_t>(fit));
    const auto got = payloads(rx, kRx);
    ASSERT_EQ(got.size(), static_cast<size_t>(fit));
    for (int i = 0; i < fit; ++i) EXPECT_EQ(got[i], records[sent - fit + i]) << i;
    Client c(g.web);
    c.send("GET /status HTTP/1.1\r\n\r\n");
    status = bodyOf(c.readResponse(10));
    EXPECT_NE(status.find("\"rx_dropped\":" + std::to_string(sent - fit) + ","), std::string::npos)
        << status;
}

// A "tx" message published while the gateway is away waits in the session the broker keeps
// for it, and reaches the board once when the gateway is back.
TEST_F(Mqtt, TxPublishedWhileTheGatewayIsAwayArrivesOnce) {
    auto g = std::make_unique<Bridged>(broker);
    ASSERT_TRUE(g->serving);
    ASSERT_TRUE(g->gateway->waitFor("MQTT connected:", 10)) << g->gateway->out();
    const std::string boardPath = g->board.path();
    kill(g->gateway->pid(), SIGTERM);
    ASSERT_EQ(g->gateway->waitExit(10), 0);
    MqttClient tx(broker.port(), "unused/topic");
    ASSERT_TRUE(tx.publish(kTx, inputRecord(kAddress, "while away")));
    // The same gateway again, on the same board.
    PtyBoard& board = g->board;
    Process again(QUILLGATE_BIN, {boardPath, std::to_string(freeLoopbackPort()), g->root}, "",
                  {"QUILLGATE_MQTT=" + broker.address(), "QUILLGATE_NAME=" + kName});
    ASSERT_TRUE(again.waitFor("MQTT connected:", 10)) << again.out();
    const std::string frame = boardFrame(kAddress, "while away");
    std::string seen = boardReceives(board, frame, 10);
    readFor(again, 2);
    std::vector<u8> more;
    board.receive(more, 1, 1);
    seen.append(more.begin(), more.end());
    size_t count = 0;
    for (size_t at = seen.find(frame); at != std::string::npos; at = seen.find(frame, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << hex(seen);
}

// Two brokers: the gateway is on the first; when it goes away, the gateway moves to the
// second and says so, nothing lost on the way, and /status names the broker it is on.
TEST_F(Mqtt, FailoverToTheNextBrokerLosesNothing) {
    Broker second;
    ASSERT_TRUE(second.running());
    Bridged g(broker, {"QUILLGATE_MQTT=" + broker.address() + "," + second.address()});
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected: " + broker.address() + " as", 10))
        << g.gateway->out();
    MqttClient rx(second.port(), kRx);
    ASSERT_TRUE(rx.subscribed());
    broker.stop();
    std::string sent;
    for (int i = 0; i < 20; ++i) {
        const auto frame = makeFrame(8, static_cast<u8>(i));
        g.board.send(frame);
        sent += recordOf(frame);
        usleep(20000);
    }
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected: " + second.address() + " as " + kName +
                                       " (0 packets dropped while away)",
                                   20))
        << g.gateway->out();
    std::string got;
    for (const double end = nowSeconds() + 10; got.size() < sent.size() && nowSeconds() < end;) {
        rx.waitCount(1, 0.2);
        got.clear();
        for (const auto& m : payloads(rx, kRx)) got += m;
    }
    EXPECT_EQ(hex(got), hex(sent));
    Client c(g.web);
    c.send("GET /status HTTP/1.1\r\n\r\n");
    const std::string status = bodyOf(c.readResponse(10));
    EXPECT_NE(status.find("\"broker\":\"" + second.address() + "\""), std::string::npos) << status;
}

// A host that never answers a connection (its machine is off: here a listener whose queue
// is full, which drops what comes): the gateway leaves it after 10 s for the next broker,
// rather than after the system's two minutes of retries.
TEST_F(Mqtt, SilentHostIsLeftForTheNextBrokerWithinTenSeconds) {
    const int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(silent, 0), 0);
    ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&at), &len), 0);
    std::vector<int> queued;  // never accepted: they fill the queue
    for (int i = 0; i < 3; ++i) {
        queued.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        connect(queued.back(), reinterpret_cast<sockaddr*>(&at), sizeof at);
    }
    usleep(200000);
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(at.sin_port));
    const double start = nowSeconds();
    Bridged g(broker, {"QUILLGATE_MQTT=" + host + "," + broker.address()});
    ASSERT_TRUE(g.serving);
    EXPECT_TRUE(g.gateway->waitFor(
        "MQTT lost: " + host + " (no answer to the connect within 10 s)\n", 30))
        << g.gateway->out();
    EXPECT_TRUE(g.gateway->waitFor("MQTT connected: " + broker.address(), 30))
        << g.gateway->out();
    EXPECT_LT(nowSeconds() - start, 40);
    for (const int fd : queued) close(fd);
    close(silent);
}

// A "tx" message far bigger than the board link can take soon: what fits within 10 s of link
// time goes to the board in order and the rest is dropped with one line, while "rx" and the
// keepalive go on as if nothing happened.
TEST_F(Mqtt, BigTxMessageNeverStallsRx) {
    MqttClient rx(broker.port(), "quillgate/" + kName + "/#");
    ASSERT_TRUE(rx.subscribed());
    Bridged g(broker);
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected:", 10)) << g.gateway->out();
    MqttClient tx(broker.port(), "unused/topic");

    const int records = 2000;
    std::string message;
    std::vector<std::string> frames;
    for (int i = 0; i < records; ++i) {
        const std::string payload{static_cast<char>(i >> 8), static_cast<char>(i)};
        message += inputRecord(kAddress, payload);
        frames.push_back(boardFrame(kAddress, payload));
    }
    ASSERT_TRUE(tx.publish(kTx, message));

    // One packet a second from the board; each must reach "rx" within 2 s meanwhile.
    std::string seen;
    std::vector<std::pair<std::string, double>> sent;
    for (int i = 0; i < 12; ++i) {
        const auto frame = makeFrame(3, static_cast<u8>(i));
        g.board.send(frame);
        sent.emplace_back(recordOf(frame), nowSeconds());
        for (const double next = nowSeconds() + 1; nowSeconds() < next;) {
            std::vector<u8> got;
            g.board.receive(got, 1, 0.05);
            seen.append(got.begin(), got.end());
            g.gateway->readOutput(5);
        }
    }
    for (const auto& [record, at] : sent) {
        const auto msgs = rx.messages();
        const auto m = std::find_if(msgs.begin(), msgs.end(), [&](const MqttClient::Message& m) {
            return m.topic == kRx && m.payload == record;
        });
        ASSERT_NE(m, msgs.end()) << hex(record);
        EXPECT_LT(m->at - at, 2.0) << hex(record);
    }
    for (const auto& m : rx.messages()) EXPECT_NE(m.payload, "offline");

    // The board got a prefix of the message, and the line counts the rest: what the writer
    // still had queued is read until the line falls quiet (a busy machine writes slowly).
    for (const double end = nowSeconds() + 30; nowSeconds() < end;) {
        std::vector<u8> got;
        g.board.receive(got, 1, 2);
        if (got.empty()) break;
        seen.append(got.begin(), got.end());
    }
    g.gateway->readOutput(100);
    const std::string line = "MQTT tx: ";
    const size_t at = g.gateway->out().find(line);
    ASSERT_NE(at, std::string::npos) << g.gateway->out();
    const int dropped = atoi(g.gateway->out().c_str() + at + line.size());
    EXPECT_NE(
        g.gateway->out().find(" records dropped, more than 10 s of the board link waits\n", at),
        std::string::npos);
    int reached = 0;
    for (size_t pos = 0; reached < records; ++reached) {
        pos = seen.find(frames[reached], pos);
        if (pos == std::string::npos) break;
    }
    EXPECT_GE(reached, INPUT_QUEUE_LINK_S * 1000000 / recordLinkMicros(6))
        << "at least what the queue holds";
    EXPECT_EQ(reached + dropped, records);
}

// A "broker" that takes each connection and closes it at once: every attempt fails after
// the connect, and the pauses between attempts double from a second. One line tells of the
// absence, however many attempts follow.
TEST(MqttRetry, RetriesBackOffFromOneSecondDoubling) {
    u16 port = 0;
    const int listener = listenOnLoopback(0, 8, port);
    ASSERT_GE(listener, 0);
    PtyBoard board;
    Process p(QUILLGATE_BIN, {board.path(), std::to_string(freeLoopbackPort())}, "",
              {"QUILLGATE_MQTT=127.0.0.1:" + std::to_string(port), "QUILLGATE_NAME=" + kName});
    std::vector<double> at;
    while (at.size() < 4) {
        pollfd pf = {listener, POLLIN, 0};
        ASSERT_EQ(poll(&pf, 1, 15000), 1) << "attempt " << at.size() + 1 << " never came";
        const int c = accept(listener, nullptr, nullptr);
        at.push_back(nowSeconds());
        close(c);
    }
    close(listener);
    const double want[] = {1, 2, 4};
    for (int i = 0; i < 3; ++i) {
        const double gap = at[i + 1] - at[i];
        EXPECT_GT(gap, want[i] - 0.2) << "pause " << i + 1;
        EXPECT_LT(gap, want[i] + 1.5) << "pause " << i + 1;
    }
    p.readOutput(100);
    const std::string lost = "MQTT lost: 127.0.0.1:" + std::to_string(port) + " (";
    const size_t first = p.out().find(lost);
    EXPECT_NE(first, std::string::npos) << p.out();
    EXPECT_EQ(p.out().find(lost, first + 1), std::string::npos) << p.out();
    EXPECT_EQ(p.out().find("MQTT connected"), std::string::npos);
}

// A listener that takes the connection and never answers is given up, and tried again.
TEST(MqttRetry, SilentListenerIsGivenUp) {
    LoopbackServer silent;
    PtyBoard board;
    Process p(QUILLGATE_BIN, {board.path(), std::to_string(freeLoopbackPort())}, "",
              {"QUILLGATE_MQTT=127.0.0.1:" + std::to_string(silent.port())});
    ASSERT_TRUE(silent.accept(10));
    const double start = nowSeconds();
    ASSERT_TRUE(p.waitFor("MQTT lost: 127.0.0.1:" + std::to_string(silent.port()) +
                              " (no answer to the connect within 10 s)\n",
                          30))
        << p.out();
    EXPECT_GT(nowSeconds() - start, 8);
    EXPECT_TRUE(silent.accept(10)) << "tried again";
}

// A broker that takes the connection, answers it, and then reads nothing more: what the
// bridge hands to the library is bounded, so the gateway's memory stays bounded while the
// board sends on, and the packets that find no room are counted as dropped.
TEST(MqttStuckBroker, MemoryStaysBoundedAndDropsAreCounted) {
    LoopbackServer broker;
    broker.shrinkReceiveBuffer(4096);
    PtyBoard board;
    const unsigned short web = freeLoopbackPort();
    // The smallest outbox: the bound below is the library's queue and the sanitizers' room,
    // not the outbox the operator chose (its memory is its setting's).
    Process p(QUILLGATE_BIN, {board.path(), std::to_string(web), "/tmp"}, "",
              {"QUILLGATE_MQTT=127.0.0.1:" + std::to_string(broker.port()),
               "QUILLGATE_NAME=" + kName, "QUILLGATE_TRACE=off", "QUILLGATE_MQTT_OUTBOX=65536"});
    ASSERT_TRUE(broker.accept(10));
    std::vector<u8> connect;
    broker.receive(connect, 2, 5);
    ASSERT_FALSE(connect.empty());
    EXPECT_EQ(connect[0], 0x10) << "CONNECT";
    broker.send({0x20, 0x02, 0x00, 0x00});  // CONNACK, accepted; nothing more is read
    ASSERT_TRUE(p.waitFor("MQTT connected: 127.0.0.1:", 10)) << p.out();
    ASSERT_TRUE(loopbackListening(web, 10));
    const long before = residentKiB(p.pid());
    // About 20 MB of "rx" messages, far more than the sockets between them hold.
    const std::string frame = boardFrame(kAddress, std::string(255, '\x81'));
    const std::vector<u8> bytes(frame.begin(), frame.end());
    const long long n = 80000;
    for (long long i = 0; i < n; ++i) board.send(bytes);
    // Every frame was read: as a packet, or cut as stalled when the pseudo-terminal held its
    // bytes back on a busy machine.
    const char* const fromBoard = "\"packets\":{\"to_board\":%*u,\"from_board\":%lld";
    const char* const cut = "\"from_board\":{\"stalled\":%lld";
    ASSERT_TRUE(waitUntil(
        [&] { return statusFigure(web, fromBoard) + statusFigure(web, cut) == n; }, 30));
    usleep(500000);  // the bridge's publisher has caught up
    const long after = residentKiB(p.pid());
    // Kept whole, the messages would take over 20 MB; 8 MiB leaves the sanitizers' own room.
    EXPECT_LT(after - before, 8192) << before << " KiB before";
    EXPECT_GT(statusFigure(web, "\"rx_dropped\":%lld"), n / 2);
}

// A broker that stops (SIGSTOP) for over a minute while the board sends at its line's full
// rate: the keepalive ends the connection and the reconnections find no answer, the gateway's memory
// stays flat meanwhile (its outbox is resident from the start), and once the broker runs
// again every packet arrives in order. The line is 921600 baud, so that what passes meanwhile
// (7 MB) dwarfs any slack a sanitizer's allocator takes.
TEST_F(Mqtt, BrokerStoppedForAMinuteAtFullRateKeepsMemoryFlatAndLosesNothing) {
    // A broker that queues for a slow subscriber without bound (1000 messages by default):
    // the test's reader, built with a sanitizer, may take the burst more slowly than it comes.
    Broker patient("max_queued_messages 0");
    ASSERT_TRUE(patient.running());
    Broker& broker = patient;
    MqttClient rx(broker.port(), kRx, "", "", 1);
    ASSERT_TRUE(rx.subscribed());
    Bridged g(broker, {"QUILLGATE_BAUD=921600", "QUILLGATE_MQTT_OUTBOX=16777216",
                       "QUILLGATE_STALL_MS=1000", "QUILLGATE_TRACE=off"});
    ASSERT_TRUE(g.serving);
    ASSERT_TRUE(g.gateway->waitFor("MQTT connected:", 10)) << g.gateway->out();
    std::vector<std::string> sent;
    unsigned n = 0;
    auto send = [&] {
        std::string payload(255, '\x81');
        payload[0] = static_cast<char>(n >> 8);
        payload[1] = static_cast<char>(n++);
        const std::string frame = boardFrame(kAddress, payload);
        g.board.send(std::vector<u8>(frame.begin(), frame.end()));
        sent.push_back(frame.substr(3, 9 + 255));
    };
    send();
    ASSERT_EQ(rx.waitCount(1, 10), 1u);
    const long before = residentKiB(g.gateway->pid());

    // Over a minute: the library ends a connection whose keepalive ping (sent 30 s after the
    // last message it read, just before the stop) is unanswered 30 s later.
    const double kStoppedSeconds = 75;
    // ThreadSanitizer keeps a history of its own for every thread, and each reconnection
    // starts one: room for that there. A leak of what flows (7 MB) would still show without it.
#if defined(__SANITIZE_THREAD__)
    const long kSlackKiB = 8192;
#else
    const long kSlackKiB = 2048;
#endif
    ASSERT_EQ(kill(broker.pid(), SIGSTOP), 0);
    // 921600 baud, 8N1: 92 160 bytes a second, about 17 frames of 272 bytes every 50 ms.
    long most = before;
    double sampled = nowSeconds();
    for (const double end = nowSeconds() + kStoppedSeconds; nowSeconds() < end;) {
        for (int i = 0; i < 17; ++i) send();
        usleep(50000);
        if (nowSeconds() - sampled >= 1) {
            most = std::max(most, residentKiB(g.gateway->pid()));
            sampled = nowSeconds();
        }
        g.gateway->readOutput(0);
    }
    kill(broker.pid(), SIGCONT);
    EXPECT_LT(most - before, kSlackKiB) << before << " KiB before, " << sent.size() << " packets";
    EXPECT_GT(occurrences(g.gateway->out(), "MQTT lost:"), 0u) << g.gateway->out();

    // Everything sent meanwhile comes, however slowly: waited for while it keeps coming.
    for (size_t had = 0; rx.messages().size() < sent.size();) {
        rx.waitCount(sent.size(), 20);
        if (rx.messages().size() == had) break;
        had = rx.messages().size();
    }
    rx.waitCount(sent.size() + 1, 1);  // a late redelivery would come now
    EXPECT_EQ(statusFigure(g.web, "\"rx_dropped\":%lld"), 0);
    // In order, each once; a message QoS 1 sends again may come twice.
    std::vector<std::string> got;
    std::set<std::string> seen;
    for (const auto& m : payloads(rx, kRx))
        if (seen.insert(m).second) got.push_back(m);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(hex(got[i]), hex(sent[i])) << i;
}

namespace {
// A broker made by hand, for answers no real broker gives on demand: one MQTT 3.1.1
// connection at a time, read packet by packet, answering only what a test tells it to.
struct HandBroker {
    LoopbackServer server;
    std::vector<u8> buffer;  // bytes read and not yet taken as a packet

    // The next whole packet within `seconds`: its first byte and its body.
    bool next(u8& first, std::vector<u8>& body, double seconds) {
        for (const double end = nowSeconds() + seconds;;) {
            size_t length = 0, at = 1;
            bool known = false;  // the remaining length is whole
            for (int shift = 0; at < buffer.size() && at <= 4; shift += 7) {
                length |= static_cast<size_t>(buffer[at] & 0x7f) << shift;
                if ((buffer[at++] & 0x80) == 0) {
                    known = true;
                    break;
                }
            }
            if (known && buffer.size() >= at + length) {
                first = buffer[0];
                body.assign(buffer.begin() + at, buffer.begin() + at + length);
                buffer.erase(buffer.begin(), buffer.begin() + at + length);
                return true;
            }
            if (nowSeconds() >= end) return false;
            server.receive(buffer, buffer.size() + 1, 0.1);
        }
    }
    // The next packet of type `type` (the first byte's high half) within `seconds`, the
    // others passed over; its body.
    bool await(u8 type, std::vector<u8>& body, double seconds) {
        u8 first;
        for (const double end = nowSeconds() + seconds; nowSeconds() < end;)
            if (next(first, body, end - nowSeconds()) && first >> 4 == type) return true;
        return false;
    }
    // Takes the gateway's next connection and accepts its CONNECT.
    bool connect(double seconds) {
        server.drop(false);
        buffer.clear();
        std::vector<u8> body;
        if (!server.accept(seconds) || !await(1, body, 5)) return false;
        server.send({0x20, 0x02, 0x00, 0x00});
        return true;
    }
    // Answers the SUBSCRIBE whose body is `subscribe` with `code` (0x80: refused).
    void suback(const std::vector<u8>& subscribe, u8 code) {
        server.send({0x90, 0x03, subscribe[0], subscribe[1], code});
    }
};

// A gateway bridged to a HandBroker.
struct HandBridged {
    HandBridged() {
        gateway = std::make_unique<Process>(
            QUILLGATE_BIN, std::vector<std::string>{board.path(), std::to_string(web), "/tmp"},
            "",
            std::vector<std::string>{"QUILLGATE_MQTT=" + address, "QUILLGATE_NAME=" + kName,
                                     "QUILLGATE_TRACE=off"});
    }
    HandBroker broker;
    PtyBoard board;
    const std::string address = "127.0.0.1:" + std::to_string(broker.server.port());
    const unsigned short web = freeLoopbackPort();
    std::unique_ptr<Process> gateway;
};
}  // namespace

// A broker that closes the connection at the tx subscription, as a cluster node that cannot
// resume the gateway's session does: one line says so, the gateway connects again at once
// without the subscription and rx flows, and asks again on that very connection after 2 s,
// then 4, 8 and 16 s as the broker closes each time (long after the broker's answer to the
// connect: still such a close, no loss); granted, a line says tx is on again.
TEST(MqttHandBroker, CloseAtTheTxSubscriptionKeepsRxFlowingAndTxIsAskedAgain) {
    HandBridged g;
    std::vector<u8> body;
    ASSERT_TRUE(g.broker.connect(10));
    ASSERT_TRUE(g.broker.await(8, body, 5)) << "SUBSCRIBE";
    g.broker.server.drop(false);
    ASSERT_TRUE(g.gateway->waitFor(
        "MQTT: " + g.address +
            " ended the connection at the tx subscription (The connection was lost.): it cannot "
            "resume this gateway's session; tx is off on it, asked for again after 2 s, then "
            "less often\n",
        10))
        << g.gateway->out();

    for (const int pause : {2, 4, 8, 16}) {
        ASSERT_TRUE(g.broker.connect(10)) << pause;
        const double connected = nowSeconds();
        g.board.send(makeFrame(8, static_cast<u8>(pause)));
        // Until a record arrives on rx, nothing asks for tx.
        u8 first = 0;
        std::string topic;
        while (topic != kRx && g.broker.next(first, body, 10)) {
            ASSERT_NE(first >> 4, 8) << "SUBSCRIBE before the pause of " << pause << " s";
            if (first >> 4 == 3 && body.size() >= 2)
                topic.assign(body.begin() + 2, body.begin() + 2 + (body[0] << 8 | body[1]));
        }
        ASSERT_EQ(topic, kRx) << pause;
        ASSERT_TRUE(g.broker.await(8, body, pause + 10)) << "SUBSCRIBE after " << pause << " s";
        EXPECT_GT(nowSeconds() - connected, pause - 0.5);
        if (pause < 16) g.broker.server.drop(false);
    }
    g.broker.suback(body, 0x01);
    EXPECT_TRUE(g.gateway->waitFor("MQTT: tx is on again on " + g.address + "\n", 10))
        << g.gateway->out();
    EXPECT_EQ(occurrences(g.gateway->out(), "MQTT lost"), 0u) << g.gateway->out();
    EXPECT_EQ(occurrences(g.gateway->out(), "cannot resume"), 1u) << g.gateway->out();
}

// What is not such a close: a subscription refused outright has its own line and the
// connection is kept; a close long after the broker's answer is an ordinary loss.
TEST(MqttHandBroker, RefusalAndLateCloseAreNotTakenForALostSession) {
    {
        HandBridged g;
        std::vector<u8> body;
        ASSERT_TRUE(g.broker.connect(10));
        ASSERT_TRUE(g.broker.await(8, body, 5)) << "SUBSCRIBE";
        g.broker.suback(body, 0x80);
        EXPECT_TRUE(g.gateway->waitFor("MQTT: " + g.address + " refused the subscription to " +
                                           kTx + ": its commands do not reach the board\n",
                                       10))
            << g.gateway->out();
        EXPECT_FALSE(g.broker.server.accept(2)) << "a new connection";
        EXPECT_EQ(g.gateway->out().find("cannot resume"), std::string::npos) << g.gateway->out();
    }
    {
        HandBridged g;
        std::vector<u8> body;
        ASSERT_TRUE(g.broker.connect(10));
        ASSERT_TRUE(g.broker.await(8, body, 5)) << "SUBSCRIBE";
        usleep(6 * 1000 * 1000);  // past the 5 s in which a close means the session
        g.broker.server.drop(false);
        EXPECT_TRUE(g.gateway->waitFor("MQTT lost: " + g.address, 10)) << g.gateway->out();
        EXPECT_EQ(g.gateway->out().find("cannot resume"), std::string::npos) << g.gateway->out();
    }
}

// Without QUILLGATE_MQTT the bridge does not exist: no line of its own, no client at the
// broker, and a packet reaches no topic.
TEST_F(Mqtt, WithoutTheSettingNothingChanges) {
    MqttClient all(broker.port(), "#");
    ASSERT_TRUE(all.subscribed());
    for (const char* off : {"QUILLGATE_MQTT=", "QUILLGATE_UNSET_MARK=1"}) {
        char tmpl[] = "/tmp/qg-mqtt-off-XXXXXX";
        const std::string root = mkdtemp(tmpl);
        PtyBoard board;
        const unsigned short web = freeLoopbackPort();
        Process p(QUILLGATE_BIN, {board.path(), std::to_string(web), root}, "",
                  {off, "QUILLGATE_NAME=" + kName});
        ASSERT_TRUE(loopbackListening(web, 10));
        const auto frame = makeFrame(8);
        board.send(frame);
        ASSERT_TRUE(p.waitFor(" R ", 10));
        Client c(web);
        c.send("GET /s HTTP/1.1\r\n\r\n");
        EXPECT_EQ(hex(bodyOf(c.readResponse(10))), hex(recordOf(frame)));
        EXPECT_EQ(p.out().find("MQTT"), std::string::npos) << p.out();
        EXPECT_EQ(p.out().rfind("usage: quillgate serialport ipPort webdir\nversion: 1911\n", 0),
                  0u);
        system(("rm -rf " + root).c_str());
    }
    EXPECT_EQ(all.waitCount(1, 0.5), 0u);
}

// Logged in, in plain TCP and over TLS with the CA that signed the broker's certificate: the
// broker's ACL lets "rx" out and "tx" in, and the password is never printed.
TEST_F(MqttSecured, RightLoginAndCertificateBridgeThroughTheAcl) {
    const struct {
        unsigned short port;
        const char* ca;
    } rows[] = {{broker.port(), ""}, {tls, "ca.pem"}};
    for (const auto& r : rows) {
        const std::string where = "127.0.0.1:" + std::to_string(r.port);
        MqttClient ops(broker.port(), "quillgate/" + kName + "/#", "ops", kOpsPassword);
        ASSERT_TRUE(ops.subscribed());
        Bridged g(broker, settings(r.port, r.ca));
        ASSERT_TRUE(g.serving);
        ASSERT_TRUE(g.gateway->waitFor("MQTT connected: " + where + " as " + kName, 10))
            << g.gateway->out();
        EXPECT_TRUE(ops.waitMessage(kStatus, "online", 10)) << where;

        const auto frame = makeFrame(5, 40);
        g.board.send(frame);
        EXPECT_TRUE(ops.waitMessage(kRx, recordOf(frame), 10)) << where;
        ASSERT_TRUE(ops.publish(kTx, inputRecord(kAddress, "acl")));
        const std::string sent = boardFrame(kAddress, "acl");
        EXPECT_NE(boardReceives(g.board, sent, 10).find(sent), std::string::npos) << where;

        g.gateway->readOutput(100);
        EXPECT_EQ(g.gateway->out().find(kPassword), std::string::npos);
        EXPECT_EQ(g.gateway->err().find(kPassword), std::string::npos);
    }
}

// A broker whose certificate the CA file did not sign, or one made out for another name: one
// line telling what failed, and no connection.
TEST_F(MqttSecured, UntrustedBrokerIsLostWithWhatFailed) {
    const struct {
        unsigned short port;
        const char* ca;
        std::string reason;
    } rows[] = {
        {tls, "other-ca.pem",
         "TLS: certificate verify failed: unable to get local issuer certificate)\n"},
        {elsewhere, "ca.pem",
         "TLS: host name verification failed: the certificate is not for 127.0.0.1)\n"},
    };
    for (const auto& r : rows) {
        const std::string lost = "MQTT lost: 127.0.0.1:" + std::to_string(r.port) + " (";
        Bridged g(broker, settings(r.port, r.ca));
        ASSERT_TRUE(g.serving);
        ASSERT_TRUE(g.gateway->waitFor(lost + r.reason, 15)) << g.gateway->out();
        readFor(*g.gateway, 1.5);  // the next attempt fails too, quietly
        const std::string& out = g.gateway->out();
        EXPECT_EQ(out.find(lost, out.find(lost) + 1), std::string::npos) << out;
        EXPECT_EQ(out.find("MQTT connected"), std::string::npos) << out;
    }
}

// A wrong password: the broker's reason once, whatever the attempts that follow, and no
// connection; once the broker knows that password, the next attempt connects.
TEST_F(MqttSecured, WrongPasswordIsRefusedOnceAndRetried) {
    const std::string wrong = "not-the-pass-77d0";
    writeFile(files.path("gw.password"), wrong + "\n");
    Bridged g(broker, settings(broker.port(), ""));
    ASSERT_TRUE(g.serving);
    const std::string lost = "MQTT lost: " + broker.address() + " (";
    ASSERT_TRUE(g.gateway->waitFor(lost + "Connection Refused: not authorised.)\n", 10))
        << g.gateway->out();
    readFor(*g.gateway, 3.5);  // attempts after 1 s and 2 s more
    const std::string& out = g.gateway->out();
    EXPECT_EQ(out.find(lost, out.find(lost) + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("MQTT connected"), std::string::npos) << out;

    ASSERT_EQ(system(("mosquitto_passwd -b " + files.path("passwords") + " gw " + wrong).c_str()),
              0);
    broker.reload();
    EXPECT_TRUE(g.gateway->waitFor("MQTT connected: " + broker.address(), 30)) << out;
    EXPECT_EQ(g.gateway->out().find(wrong), std::string::npos);
}
