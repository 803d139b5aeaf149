// What the documents promise about the board's named values, over the real programs: the
// bundled board.example.toml names exactly what boardsim sends, and the Grafana dashboard in
// doc/ asks Prometheus only for metrics the gateway serves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client.h"
#include "loopback.h"
#include "process.h"

namespace {
const std::string kSource = QG_SOURCE_DIR;
const std::string kExample = kSource + "/board.example.toml";

std::string get(unsigned short port, const std::string& target) {
    Client c(port);
    c.send("GET " + target + " HTTP/1.1\r\n\r\n");
    return c.readResponse(10);
}

// boardsim on a pseudo-terminal sending telemetry, and the gateway on it with the bundled
// description, as tools/demo runs them.
struct DemoBoard {
    DemoBoard()
        : sim(BOARDSIM_BIN, {"--pty", "--telemetry", "5", "--quiet"}), port(freeLoopbackPort()) {
        if (!sim.waitFor("pty ", 5)) return;
        const size_t at = sim.out().find("pty ") + 4;
        const std::string pty = sim.out().substr(at, sim.out().find('\n', at) - at);
        gw = std::make_unique<Process>(
            QUILLGATE_BIN, std::vector<std::string>{pty, std::to_string(port), kSource + "/w"}, "",
            std::vector<std::string>{"QUILLGATE_BOARD=" + kExample, "QUILLGATE_LISTEN=127.0.0.1"});
    }
    // The body of GET /metrics once it holds `text`, within `seconds`; the last body else.
    std::string metricsWith(const std::string& text, double seconds) {
        std::string body;
        for (const double end = nowSeconds() + seconds; nowSeconds() < end; usleep(100000)) {
            body = bodyOf(get(port, "/metrics"));
            if (body.find(text) != std::string::npos) break;
        }
        return body;
    }
    Process sim;
    unsigned short port;
    std::unique_ptr<Process> gw;
};

// The value of the sample line that begins with `series` (name and labels) in a metrics
// body; NaN when there is none.
double sample(const std::string& metrics, const std::string& series) {
    const size_t at = metrics.find("\n" + series + " ");
    if (at == std::string::npos) return std::nan("");
    return strtod(metrics.c_str() + at + series.size() + 2, nullptr);
}

// Metric names of the sample lines, and the type of each name a # TYPE line gives.
void servedNames(const std::string& metrics, std::set<std::string>& names,
                 std::map<std::string, std::string>& types) {
    std::istringstream in(metrics);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream t(line.substr(7));
            std::string name, type;
            t >> name >> type;
            types[name] = type;
        } else if (!line.empty() && line[0] != '#') {
            names.insert(line.substr(0, line.find_first_of("{ ")));
        }
    }
}

// The identifiers beginning with quillgate_ in a PromQL expression, outside its quoted
// strings (label values): metric names, as functions and label names never begin so.
std::vector<std::string> metricNamesIn(const std::string& expr) {
    std::vector<std::string> out;
    auto identifier = [](char c, bool first) {
        return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
               (!first && isdigit(static_cast<unsigned char>(c)));
    };
    for (size_t i = 0; i < expr.size();) {
        if (expr[i] == '"' || expr[i] == '\'' || expr[i] == '`') {  // a string: to its end
            const char q = expr[i++];
            while (i < expr.size() && expr[i] != q) i += expr[i] == '\\' ? 2 : 1;
            ++i;
        } else if (identifier(expr[i], true)) {
            const size_t start = i;
            while (i < expr.size() && identifier(expr[i], false)) ++i;
            const std::string word = expr.substr(start, i - start);
            if (word.rfind("quillgate_", 0) == 0) out.push_back(word);
        } else {
            ++i;
        }
    }
    return out;
}

// Runs Python (Debian's) on `script` with `arg`; its standard output, or "" when it failed.
std::string python(const std::string& script, const std::string& arg) {
    Process p("/usr/bin/python3", {"-c", script, arg});
    if (p.waitExit(30) != 0) {
        p.readOutput(100);
        ADD_FAILURE() << p.err();
        return "";
    }
    p.readOutput(100);
    return p.out();
}

// The dashboard as Grafana imports it: a Prometheus data source input, every panel and
// query on it; then every PromQL query (panel targets and template variables), one a line.
const char kDashboardQueries[] = R"(
import json, sys
d = json.load(open(sys.argv[1], encoding="utf-8"))
ds = {"type": "prometheus", "uid": "${DS_PROMETHEUS}"}
inputs = d["__inputs"]
assert [i["name"] for i in inputs] == ["DS_PROMETHEUS"], inputs
assert inputs[0]["type"] == "datasource" and inputs[0]["pluginId"] == "prometheus", inputs
assert d["id"] is None and d["uid"] and d["title"] and d["schemaVersion"] >= 36, "head"
ids = [p["id"] for p in d["panels"]]
assert len(ids) == len(set(ids)), ids
for p in d["panels"]:
    assert p["datasource"] == ds, p["title"]
    assert p["targets"], p["title"]
    assert all(k in p["gridPos"] for k in "xywh"), p["title"]
    for t in p["targets"]:
        assert t["datasource"] == ds, p["title"]
        assert "\n" not in t["expr"], p["title"]
        print("panel " + p["title"] + "\t" + t["expr"])
for v in d["templating"]["list"]:
    assert v["datasource"] == ds, v["name"]
    print("variable " + v["name"] + "\t" + v["query"])
)";
}  // namespace

// Each field of board.example.toml carries what boardsim sends, with its unit: the text
// telemetry's words and the binary packet's temperature, voltage and counter.
TEST(BoardExample, NamesTheSimulatedBoardsValues) {
    DemoBoard demo;
    ASSERT_TRUE(demo.gw) << demo.sim.out();
    const std::string m = demo.metricsWith("field=\"counter\"", 20);
    const std::string v = "quillgate_board_value";
    const std::string bin = "{from=\"01.02.10.05\",", text = "{from=\"01.01.74.01\",";
    const double t = sample(m, v + bin + "field=\"temperature\",unit=\"°C\"}");
    const double volts = sample(m, v + bin + "field=\"voltage\",unit=\"V\"}");
    const double counter = sample(m, v + bin + "field=\"counter\",unit=\"\"}");
    const double up = sample(m, v + text + "field=\"up\",unit=\"s\"}");
    const double tick = sample(m, v + text + "field=\"tick\",unit=\"\"}");
    EXPECT_GE(t, 18.45) << m;
    EXPECT_LE(t, 24.55) << m;
    EXPECT_GE(volts, 3.248) << m;
    EXPECT_LE(volts, 3.352) << m;
    EXPECT_GE(counter, 1) << m;
    EXPECT_GE(up, 0) << m;
    EXPECT_GE(tick, 1) << m;
    const double stamp =
        sample(m, v + "_timestamp_seconds" + bin + "field=\"temperature\",unit=\"°C\"}");
    EXPECT_NEAR(stamp, static_cast<double>(time(nullptr)), 30) << m;

    const std::string values = bodyOf(get(demo.port, "/values"));
    EXPECT_NE(values.find("\"01.02.10.05\":{\"t\":"), std::string::npos) << values;
    EXPECT_NE(values.find("\"01.01.74.01\":{\"t\":"), std::string::npos) << values;

    Process check(QUILLGATE_BIN, {"--check-board", kExample});
    EXPECT_EQ(check.waitExit(10), 0);
    check.readOutput(100);
    EXPECT_EQ(check.out(), kExample + ": 2 packet kinds, 4 fields\n");
}

// Every metric a query of doc/grafana-dashboard.json asks for is one the gateway serves on
// the simulated board with the bundled description, so no panel of it stays empty for want of
// a name.
TEST(GrafanaDashboard, AsksOnlyForServedMetrics) {
    const std::string queries = python(kDashboardQueries, kSource + "/doc/grafana-dashboard.json");
    ASSERT_FALSE(queries.empty());
    DemoBoard demo;
    ASSERT_TRUE(demo.gw) << demo.sim.out();
    const std::string m = demo.metricsWith("\nquillgate_board_value_timestamp_seconds{", 20);
    ASSERT_NE(m.find("\nquillgate_board_value{"), std::string::npos) << m;
    std::set<std::string> served;
    std::map<std::string, std::string> types;
    servedNames(m, served, types);

    std::istringstream in(queries);
    int panelQueries = 0;
    std::set<std::string> asked;
    for (std::string line; std::getline(in, line);) {
        const std::string where = line.substr(0, line.find('\t'));
        const std::string expr = line.substr(line.find('\t') + 1);
        if (where.rfind("panel ", 0) == 0) ++panelQueries;
        const auto names = metricNamesIn(expr);
        EXPECT_FALSE(names.empty()) << where << ": " << expr;
        for (const std::string& name : names) {
            asked.insert(name);
            bool found = served.count(name) > 0;
            // A histogram's or summary's series carry a suffix its # TYPE line does not.
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                const size_t n = name.size(), s = strlen(suffix);
                if (found || n <= s || name.compare(n - s, s, suffix) != 0) continue;
                const auto type = types.find(name.substr(0, n - s));
                found = type != types.end() &&
                        (type->second == "histogram" || type->second == "summary");
            }
            EXPECT_TRUE(found) << where << " asks for " << name << ", which /metrics lacks:\n" << m;
        }
    }
    EXPECT_GE(panelQueries, 9) << queries;
    for (const char* name :
         {"quillgate_board_value", "quillgate_packets_total", "quillgate_bytes_total",
          "quillgate_frames_dropped_total", "quillgate_http_responses_total",
          "quillgate_board_link_up", "quillgate_link_heard", "quillgate_bridge_connected"}) {
        EXPECT_TRUE(asked.count(name)) << "no panel shows " << name;
    }
}
