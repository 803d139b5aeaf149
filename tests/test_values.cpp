// The board's named values through the real program: a description names the bytes of the
// packets a pseudo-terminal board sends; /values, its history, /metrics (read by Prometheus'
// own parser) and the live view carry them; SIGHUP reads the description again; a file that
// cannot be used ends the start naming its line.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>

#include "board.h"
#include "client.h"
#include "files.h"
#include "process.h"
#include "records.h"
#include "websocket.h"
#include "wsframe.h"

namespace {
const std::string kSensor = "\x01\x02\x10\x05";  // binary packets: a5, i16le, u16le, u32le
const std::string kText = std::string("\x01\x01\x74\x01", 4);
// The length is passed because the string holds zero bytes: built from the literal alone, it would
// end at the first zero and hold one byte instead of four.
const std::string kSetpoint = std::string("\x02\x00\x00\x01", 4);  // a kind of packets to the board

// Three kinds: one picked by its first byte a5, with three fields at fixed offsets; one of text,
// whose fields come from the packet itself; and one for packets to the board. The counter's unit
// holds a double quote and a backslash, so that each page has to escape it in its own format. The
// tests' expected values, the count of kinds and fields and the replaced name all depend on this
// text.
const char kDescription[] = R"(# a test board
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
name = "voltage"
offset = 3
type = "u16le"
scale = 0.001
unit = "V"
[[packet.field]]
name = "counter"
offset = 5
type = "u32le"
unit = 'a"b\c'

[[packet]]
from = "01.01.74.01"
format = "text"

[[packet]]
to = "02.00.00.01"
[[packet.field]]
name = "setpoint"
offset = 0
type = "u16le"
)";

// Takes the low byte first and drops what does not fit: 2150 (0x0866) in two bytes gives 66 08. A
// negative number comes out in two's complement, so -250 gives 06 ff, which the i16le field reads
// back as -250.
std::string le(long long v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The pieces land on the description's offsets 0, 1, 3 and 5, nine bytes in all: 2150, 3300 and 7
// give a5 66 08 e4 0c 07 00 00 00. A change of a width here must go with one in kDescription.
std::string sensorPayload(int centiDegrees, int millivolts, unsigned counter) {
    return "\xa5" + le(centiDegrees, 2) + le(millivolts, 2) + le(counter, 4);
}

void send(PtyBoard& board, const std::string& bytes) {
    board.send(std::vector<u8>(bytes.begin(), bytes.end()));
}

std::string get(unsigned short port, const std::string& target) {
    Client c(port);
    c.send("GET " + target + " HTTP/1.1\r\n\r\n");
    return c.readResponse(10);
}

// Runs Debian's Python on `script` with `input` on its standard input; its output, or
// "ERROR ..." when it fails.
std::string python(const std::string& script, const std::string& input) {
    // The script needs a file of its own, since standard input carries the data. mkstemp creates
    // each file under a unique name; its descriptor is closed at once because writeFile and the
    // shell open the file by name.
    char tmpl[] = "/tmp/qg-values-in-XXXXXX";
    close(mkstemp(tmpl));
    writeFile(tmpl, input);
    char code[] = "/tmp/qg-values-py-XXXXXX";
    close(mkstemp(code));
    writeFile(code, script);
    std::string out;
    // Standard error is joined to the output, so a Python traceback shows up in the failed
    // comparison. A non-zero exit status puts "ERROR " in front, which keeps a script that printed
    // the right text and then failed from passing.
    if (FILE* p = popen(("/usr/bin/python3 " + std::string(code) + " < " + tmpl + " 2>&1").c_str(), "r")) {
        // An int, not a char, keeps EOF apart from the byte 0xff.
        for (int ch; (ch = fgetc(p)) != EOF;) out += static_cast<char>(ch);
        if (pclose(p) != 0) out = "ERROR " + out;
    }
    unlink(tmpl);
    unlink(code);
    return out;
}

// The gateway on a pseudo-terminal board with `description` as its QUILLGATE_BOARD.
struct Gateway {
    // The description has to be on disk before the process starts, because it is read at the
    // start. The same directory serves as web root, so a test can look there for files that a
    // request should not have stored.
    explicit Gateway(const std::string& description) {
        char tmpl[] = "/tmp/qg-values-XXXXXX";
        dir = mkdtemp(tmpl);
        file = dir + "/board.toml";
        writeFile(file, description);
        port = freeLoopbackPort();
        gw = std::make_unique<Process>(QUILLGATE_BIN,
                                       std::vector<std::string>{board.path(), std::to_string(port), dir},
                                       "", std::vector<std::string>{"QUILLGATE_BOARD=" + file});
    }
    // The process goes first, so that it no longer runs in the directory while that is deleted.
    ~Gateway() {
        gw.reset();
        system(("rm -rf " + dir).c_str());
    }
    // Waits until /values shows `text`; the last body seen.
    std::string valuesShow(const std::string& text, double seconds = 10) {
        // Asks again about every 50 ms. Only the pauses count towards `seconds`, not the requests,
        // so the real wait can be longer. When the time runs out the body comes back without
        // `text`, so a caller that must have it checks the result.
        std::string body;
        for (double waited = 0; waited < seconds; waited += 0.05) {
            body = bodyOf(get(port, "/values"));
            if (body.find(text) != std::string::npos) break;
            usleep(50000);
        }
        return body;
    }
    // Declared before gw, so the board exists when its path is handed to the process.
    PtyBoard board;
    std::string dir, file;
    unsigned short port;
    std::unique_ptr<Process> gw;
};
}  // namespace

TEST(Values, EveryPageCarriesTheNamedValues) {
    Gateway g(kDescription);
    ASSERT_TRUE(g.gw->waitFor("Listening on", 10)) << g.gw->out();
    ASSERT_TRUE(loopbackListening(g.port, 10));
    send(g.board, boardFrame(kSensor, sensorPayload(2150, 3300, 7)));
    send(g.board, boardFrame(kText, "tick 31 up 31.2s rx 30"));
    // Same address as the sensor packet but a first byte of b6, so `match` does not hold and the
    // values 21.5, 3.3 and 7 must stay as they are.
    send(g.board, boardFrame(kSensor, "\xb6 not a kind of the description"));
    const std::string values = g.valuesShow("\"rx\"");
    // Python keeps the order of JSON members, so the last item printed shows that "t" comes first
    // in a kind. A time above 1.7e9 can only be seconds since 1970, not the time since the start.
    const std::string check = R"(import json,sys
v=json.load(sys.stdin)
s=v["01.02.10.05"]; t=v["01.01.74.01"]
print(sorted(v.keys()), s["temperature"], s["voltage"], s["counter"], t["tick"], t["up"], t["rx"],
      s["t"] > 1.7e9, list(s.keys())[0])
)";
    EXPECT_EQ(python(check, values),
              "['01.01.74.01', '01.02.10.05'] 21.5 3.3 7 31 31.2 30 True t\n")
        << values;

    // Packets to the board match kinds named by `to`.
    Client post(g.port);
    // 450 travels as c2 01 and has no scale, so it shows up as 450. The length is taken from the
    // finished record, which holds zero bytes.
    const std::string record = inputRecord(kSetpoint, le(450, 2));
    post.send("POST /s HTTP/1.1\r\nContent-Length: " + std::to_string(record.size()) + "\r\n\r\n" +
              record);
    EXPECT_EQ(statusOf(post.readResponse(10)), "HTTP/1.1 200 OK");
    EXPECT_NE(g.valuesShow("\"setpoint\":450").find("\"02.00.00.01\":{"), std::string::npos);

    // Prometheus' own parser reads the values with their labels, escaped as its format asks.
    const std::string metrics = bodyOf(get(g.port, "/metrics"));
    // Sorted, so that the order on the page does not matter. Times differ from run to run and are
    // printed only as a comparison. A field without a unit has an empty label, which leaves two
    // spaces in the expected lines.
    const std::string parse = R"(import sys
from prometheus_client.parser import text_string_to_metric_families
for f in text_string_to_metric_families(sys.stdin.read()):
    if f.name.startswith("quillgate_board_value"):
        for s in sorted(f.samples, key=lambda s: (s.name, s.labels["from"], s.labels["field"])):
            print(s.name, s.labels["from"], s.labels["field"], s.labels["unit"],
                  s.value if s.name == "quillgate_board_value" else s.value > 1.7e9)
)";
    EXPECT_EQ(python(parse, metrics),
              "quillgate_board_value 01.01.74.01 rx  30.0\n"
              "quillgate_board_value 01.01.74.01 tick  31.0\n"
              "quillgate_board_value 01.01.74.01 up  31.2\n"
              "quillgate_board_value 01.02.10.05 counter a\"b\\c 7.0\n"
              "quillgate_board_value 01.02.10.05 temperature °C 21.5\n"
              "quillgate_board_value 01.02.10.05 voltage V 3.3\n"
              "quillgate_board_value 02.00.00.01 setpoint  450.0\n"
              "quillgate_board_value_timestamp_seconds 01.01.74.01 rx  True\n"
              "quillgate_board_value_timestamp_seconds 01.01.74.01 tick  True\n"
              "quillgate_board_value_timestamp_seconds 01.01.74.01 up  True\n"
              "quillgate_board_value_timestamp_seconds 01.02.10.05 counter a\"b\\c True\n"
              "quillgate_board_value_timestamp_seconds 01.02.10.05 temperature °C True\n"
              "quillgate_board_value_timestamp_seconds 01.02.10.05 voltage V True\n"
              "quillgate_board_value_timestamp_seconds 02.00.00.01 setpoint  True\n")
        << metrics;
    // The parser has already undone the escapes, so the raw page is checked too: the quote and the
    // backslash each have a backslash before them.
    EXPECT_NE(metrics.find("unit=\"a\\\"b\\\\c\""), std::string::npos) << metrics;

    // The history keeps one point a second; its list names every numeric field once.
    sleep(1);
    send(g.board, boardFrame(kSensor, sensorPayload(-250, 3250, 8)));
    // Waits until the second packet has been taken in; the history asked for before that could
    // lack its point. The raw -250 must come out as -2.5, which shows that the sign is kept.
    g.valuesShow("\"counter\":8");
    const std::string history = bodyOf(get(g.port, "/values/history?field=temperature&from=01.02.10.05"));
    EXPECT_EQ(python("import json,sys\nv=json.load(sys.stdin)\n"
                     "print(v['from'], v['field'], v['unit'], [p[1] for p in v['points']],"
                     " v['points'][1][0] > v['points'][0][0])",
                     history),
              "01.02.10.05 temperature °C [21.5, -2.5] True\n")
        << history;
    const std::string list = bodyOf(get(g.port, "/values/history"));
    EXPECT_NE(list.find("{\"from\":\"01.02.10.05\",\"field\":\"temperature\",\"unit\":\"°C\"}"),
              std::string::npos)
        << list;
    // The query names a field whole: a prefix, a longer name or another member is none.
    const struct {
        // A well-formed query for an unknown kind or field is 404; a missing or empty parameter is
        // 400. Parameter names count whole too, so "xfrom" is not "from". In the last row `from`
        // is given twice and the first one holds, since the second names no known kind.
        const char* query;
        const char* status;
    } queries[] = {
        {"from=01.02.10.05&field=temp", "HTTP/1.1 404 Not Found"},
        {"from=01.02.10.05&field=temperature2", "HTTP/1.1 404 Not Found"},
        {"from=01.02.10.0&field=temperature", "HTTP/1.1 404 Not Found"},
        {"from=01.02.10.05&field=nothing", "HTTP/1.1 404 Not Found"},
        {"from=01.02.10.05", "HTTP/1.1 400 Bad Request"},
        {"xfrom=01.02.10.05&xfield=temperature", "HTTP/1.1 400 Bad Request"},
        {"from=01.02.10.05&field=", "HTTP/1.1 400 Bad Request"},
        {"from=01.02.10.05&field=temperature&from=ff.ff.ff.ff", "HTTP/1.1 200 OK"},
    };
    for (const auto& q : queries) {
        EXPECT_EQ(statusOf(get(g.port, std::string("/values/history?") + q.query)), q.status)
            << q.query;
    }
    // A name of 40 characters is refused as a bad query, unlike the short unknown names above,
    // which are 404.
    EXPECT_EQ(statusOf(get(g.port, "/values/history?from=01.02.10.05&field=" + std::string(40, 'x'))),
              "HTTP/1.1 400 Bad Request");
    // The pages shadow files of their names: nothing is stored under them.
    Client up(g.port);
    up.send("POST /values HTTP/1.1\r\nContent-Length: 1\r\n\r\nx");
    EXPECT_EQ(statusOf(up.readResponse(10)), "HTTP/1.1 403 Forbidden");
    EXPECT_NE(access((g.dir + "/values").c_str(), F_OK), 0);
}

TEST(Values, TheLiveViewCarriesEachPacketsValuesAfterItsRecord) {
    Gateway g(kDescription);
    ASSERT_TRUE(g.gw->waitFor("Listening on", 10)) << g.gw->out();
    ASSERT_TRUE(loopbackListening(g.port, 10));
    Client sub(g.port);
    sub.send(kWsLiveViewHandshake);
    ASSERT_EQ(statusOf(sub.readResponse(10)), "HTTP/1.1 101 Switching Protocols");
    // Sent only after the 101 answer, so that the subscription stands before the packet arrives.
    send(g.board, boardFrame(kSensor, sensorPayload(2150, 3300, 7)));
    std::string texts;
    bool record = false;
    for (int i = 0; i < 10; ++i) {
        WsServerFrame f;
        ASSERT_TRUE(wsReadServerFrame(sub, &f, 10)) << texts;
        if (f.opcode() == 0x2) {
            // Assigned anew for each binary frame, so it tells whether the last one before the
            // values was this packet's record. Other frames may come between, up to ten in all.
            record = f.payload == responseRecord(kSensor, kSensor, sensorPayload(2150, 3300, 7));
        } else if (f.opcode() == 0x1 && f.payload.find("\"values\"") != std::string::npos) {
            texts = f.payload;
            break;
        }
    }
    EXPECT_TRUE(record) << "the record comes first";
    // The whole text must match, so the order of the fields and the three decimals of the time are
    // fixed as well.
    EXPECT_TRUE(std::regex_match(
        texts, std::regex(R"(\{"values":"01\.02\.10\.05","t":1[0-9]{9}\.[0-9]{3},)"
                          R"("fields":\{"temperature":21\.5,"voltage":3\.3,"counter":7\},)"
                          R"("units":\{"temperature":"°C","voltage":"V","counter":"a\\"b\\\\c"\}\})")))
        << texts;
}

TEST(Values, SighupReadsTheDescriptionAgainAndABadOneKeepsTheOld) {
    Gateway g(kDescription);
    ASSERT_TRUE(g.gw->waitFor("Listening on", 10)) << g.gw->out();
    ASSERT_TRUE(loopbackListening(g.port, 10));
    std::string renamed = kDescription;
    // 13 is the length of the name with its two quotes. Only the name changes; offset and scale
    // stay, so a raw 2000 reads as 20.
    renamed.replace(renamed.find("\"temperature\""), 13, "\"inside\"");
    writeFile(g.file, renamed);
    kill(g.gw->pid(), SIGHUP);
    // The packet must wait for this line, or it could still be read by the old description.
    ASSERT_TRUE(g.gw->waitFor("read again", 10)) << g.gw->out();
    send(g.board, boardFrame(kSensor, sensorPayload(2000, 3300, 1)));
    const std::string after = g.valuesShow("\"inside\":20");
    EXPECT_NE(after.find("\"inside\":20"), std::string::npos) << after;

    writeFile(g.file, "[[packet]]\nfrom = \"01.02.10.05\"\nmatch = \"zz\"\n");
    kill(g.gw->pid(), SIGHUP);
    ASSERT_TRUE(g.gw->waitFor("the description read before stays in use", 10, true)) << g.gw->err();
    EXPECT_NE(g.gw->err().find("QUILLGATE_BOARD: " + g.file + ":3:"), std::string::npos) << g.gw->err();
    // A new reading, 21 instead of 20, so the match cannot come from the value shown before. Its
    // name "inside" shows that the renamed description is still the one in use.
    send(g.board, boardFrame(kSensor, sensorPayload(2100, 3300, 2)));
    EXPECT_NE(g.valuesShow("\"inside\":21").find("\"inside\":21"), std::string::npos);
}

TEST(Values, ADescriptionThatCannotBeUsedEndsTheStartNamingItsLine) {
    // The unknown type stands on the sixth line of this text, hence ":6:" in the messages below.
    Gateway g("[[packet]]\nfrom = \"01.02.10.05\"\n[[packet.field]]\nname = \"x\"\noffset = 0\n"
              "type = \"i17\"\n");
    EXPECT_EQ(g.gw->waitExit(10), 3);
    EXPECT_NE(g.gw->out().find(g.file + ":6:"), std::string::npos) << g.gw->out();

    Process check(QUILLGATE_BIN, {"--check-board", g.file});
    EXPECT_EQ(check.waitExit(10), 3);
    // rfind from position 0 finds the text only at the very start, so nothing may be printed
    // before the file name.
    EXPECT_EQ(check.out().rfind(g.file + ":6:", 0), 0u) << check.out();
    writeFile(g.file, kDescription);
    Process good(QUILLGATE_BIN, {"--check-board", g.file});
    EXPECT_EQ(good.waitExit(10), 0);
    // Three fields of the sensor and one setpoint; the text kind counts as a kind but lists no
    // fields.
    EXPECT_EQ(good.out(), g.file + ": 3 packet kinds, 4 fields\n");
}

TEST(Values, WithoutADescriptionNothingChanges) {
    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    Process gw(QUILLGATE_BIN, {board.path(), std::to_string(port), "/tmp"});
    ASSERT_TRUE(gw.waitFor("Listening on", 10)) << gw.out();
    ASSERT_TRUE(loopbackListening(port, 10));
    // A packet that kDescription would name, so the pages are asked with board traffic under way.
    send(board, boardFrame(kSensor, sensorPayload(2150, 3300, 7)));
    EXPECT_EQ(statusOf(get(port, "/values")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(statusOf(get(port, "/values/history")), "HTTP/1.1 404 Not Found");
    EXPECT_EQ(bodyOf(get(port, "/metrics")).find("board_value"), std::string::npos);
    EXPECT_EQ(gw.out().find("Board description"), std::string::npos);
}
