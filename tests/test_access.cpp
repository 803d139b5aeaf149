// Who may drive the board, over the real program: logins with roles from a users file made
// by quillgate-passwd, the file's reload, origins allowed by setting, the names a request may
// give as Host, TLS with a certificate the test makes, and the listen address.
#include <crypt.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "board.h"
#include "client.h"
#include "files.h"
#include "gateway.h"
#include "process.h"
#include "push.h"
#include "records.h"
#include "Tls.h"
#include "websocket.h"
#include "wsframe.h"

namespace {
const std::string kAddress = "\x01\x02\x03\x04";
const std::string k200 = "HTTP/1.1 200 OK", k401 = "HTTP/1.1 401 Unauthorized",
                  k403 = "HTTP/1.1 403 Forbidden";

std::string base64(const std::string& s) {
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                  reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string basic(const std::string& user, const std::string& password) {
    return "Authorization: Basic " + base64(user + ":" + password) + "\r\n";
}

// Adds a login with quillgate-passwd, the password on its standard input.
bool addUser(const std::string& file, const std::string& name, const std::string& role,
             const std::string& password) {
    const std::string cmd = "printf '%s\\n' '" + password + "' | QUILLGATE_USERS='" + file +
                            "' " QG_PASSWD " " + name + " " + role + " 2>/dev/null";
    return system(cmd.c_str()) == 0;
}

// A folder of its own: the web root, the users file and the certificates.
struct Dir {
    Dir() {
        char tmpl[] = "/tmp/qg-access-XXXXXX";
        path = mkdtemp(tmpl);
        mkdir((path + "/w").c_str(), 0755);
        writeFile(path + "/w/f.txt", "file");
        writeFile(path + "/w/keep.txt", "precious");
    }
    ~Dir() { system(("rm -rf " + path).c_str()); }
    std::string path;
};

// The gateway on a pty board with `env`, serving the folder's web root.
struct Gateway {
    // `serves`: whether to wait until it listens; a start that must fail is not waited for.
    Gateway(const Dir& dir, const std::vector<std::string>& env, bool serves = true) {
        port = freeLoopbackPort();
        proc = std::make_unique<Process>(
            QUILLGATE_BIN,
            std::vector<std::string>{board.path(), std::to_string(port), dir.path + "/w"}, "", env);
        serving = serves && loopbackListening(port, 10);
    }
    // What the board received within `seconds`, as bytes.
    std::string boardGot(double seconds) {
        std::vector<u8> got;
        board.receive(got, 1 << 20, seconds);
        return std::string(got.begin(), got.end());
    }
    PtyBoard board;
    unsigned short port = 0;
    std::unique_ptr<Process> proc;
    bool serving = false;
};

std::string post(const std::string& target, const std::string& headers, const std::string& body) {
    return "POST " + target + " HTTP/1.1\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The status of a GET with these credentials, on a connection of its own.
std::string loginStatus(unsigned short port, const std::string& who, const std::string& password) {
    Client c(port);
    c.send("GET /f.txt HTTP/1.1\r\n" + basic(who, password) + "\r\n");
    return statusOf(c.readResponse(10));
}

// Waits at most `seconds` until the gateway has printed `text` `times` times.
bool printedTimes(Process& p, const std::string& text, size_t times, double seconds) {
    const double end = nowSeconds() + seconds;
    for (;;) {
        size_t n = 0;
        for (size_t at = p.out().find(text); at != std::string::npos;
             at = p.out().find(text, at + 1))
            ++n;
        if (n >= times) return true;
        if (nowSeconds() > end) return false;
        p.readOutput(20);
    }
}

// Replaces the file at `path` whole at once, as an editor that renames its work does: a
// reload never sees half of it.
void replaceFile(const std::string& path, const std::string& data) {
    writeFile(path + ".new", data);
    rename((path + ".new").c_str(), path.c_str());
}

double threadCpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// A bcrypt hash of `password` at the lowest cost from 12 up that takes at least `seconds` of
// CPU to check here, with what it took in `took`; "" when none can be made.
std::string slowBcrypt(const std::string& password, double seconds, double* took) {
    auto data = std::make_unique<crypt_data>();
    for (unsigned long cost = 12; cost <= 18; ++cost) {
        char salt[CRYPT_GENSALT_OUTPUT_SIZE];
        if (crypt_gensalt_rn("$2b$", cost, nullptr, 0, salt, sizeof salt) == nullptr) break;
        const double start = threadCpuSeconds();
        const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
        *took = threadCpuSeconds() - start;
        if (hash == nullptr || hash[0] == '*') break;
        if (*took >= seconds || cost == 18) return hash;
    }
    return "";
}

// The next close frame the server sends, skipping pings and text messages; "" when none
// comes within `seconds`.
std::string nextClose(Client& c, double seconds) {
    const double end = nowSeconds() + seconds;
    while (nowSeconds() < end) {
        WsServerFrame f;
        if (!wsReadServerFrame(c, &f, end - nowSeconds(), 5)) return "";
        if (f.opcode() == 8) return f.head + f.payload;
    }
    return "";
}

const std::string kHandshake =
    "GET /s HTTP/1.1\r\n" + kWsUpgradeLines + "Sec-WebSocket-Version: 13\r\n";

class Logins : public ::testing::Test {
  protected:
    void SetUp() override {
        users = dir.path + "/users";
        ASSERT_TRUE(addUser(users, "ana", "control", "open sesame"));
        ASSERT_TRUE(addUser(users, "vic", "view", "look only"));
    }
    Dir dir;
    std::string users;
};
}  // namespace

// Each request with the credentials it carries: without them 401 with the challenge, with
// wrong ones 401 after a second's pause, and a viewer may read but not send or upload.
TEST_F(Logins, RolesDecideWhatARequestMayDo) {
    Gateway g(dir, {"QUILLGATE_USERS=" + users});
    ASSERT_TRUE(g.serving) << g.proc->err();
    const std::string ana = basic("ana", "open sesame"), vic = basic("vic", "look only");
    const std::string record = inputRecord(kAddress, "go");
    struct {
        const char* name;
        std::string request;
        std::string status;
        double atLeast;  // seconds the answer takes at least
    } rows[] = {
        {"no credentials", "GET /f.txt HTTP/1.1\r\n\r\n", k401, 0},
        {"a controller reads", "GET /f.txt HTTP/1.1\r\n" + ana + "\r\n", k200, 0},
        {"a viewer reads", "GET /f.txt HTTP/1.1\r\n" + vic + "\r\n", k200, 0},
        {"a viewer polls", "GET /s HTTP/1.1\r\n" + vic + "\r\n", "HTTP/1.1 502 Bad Gateway", 0},
        {"wrong password", "GET /f.txt HTTP/1.1\r\n" + basic("ana", "open sesame!") + "\r\n", k401,
         0.9},
        {"unknown user", "GET /f.txt HTTP/1.1\r\n" + basic("eve", "open sesame") + "\r\n", k401,
         0.9},
        {"a name only", "GET /f.txt HTTP/1.1\r\nAuthorization: Basic " + base64("ana") + "\r\n\r\n",
         k401, 0.9},
        {"not base64", "GET /f.txt HTTP/1.1\r\nAuthorization: Basic a*b=\r\n\r\n", k401, 0.9},
        {"another scheme", "GET /f.txt HTTP/1.1\r\nAuthorization: Bearer abc\r\n\r\n", k401, 0.9},
        {"a NUL in the password",
         "GET /f.txt HTTP/1.1\r\nAuthorization: Basic " +
             base64(std::string("ana:open sesame\0x", 17)) + "\r\n\r\n",
         k401, 0.9},
        {"a viewer sends", post("/s", vic, record), k403, 0},
        {"a viewer uploads", post("/keep.txt", vic, "trash"), k403, 0},
        {"nobody uploads", post("/keep.txt", "", "trash"), k401, 0},
    };
    for (const auto& r : rows) {
        Client c(g.port);
        const double start = nowSeconds();
        c.send(r.request);
        const std::string answer = c.readResponse(10);
        EXPECT_EQ(statusOf(answer), r.status) << r.name;
        EXPECT_GE(nowSeconds() - start, r.atLeast) << r.name;
        const bool challenge =
            headOf(answer).find("\r\nWWW-Authenticate: Basic realm=\"quillgate\"\r\n") !=
            std::string::npos;
        EXPECT_EQ(challenge, r.status == k401) << r.name << "\n" << answer;
    }
    EXPECT_EQ(readFile(dir.path + "/w/keep.txt"), "precious");
    EXPECT_EQ(g.boardGot(0.3).find(boardFrame(kAddress, "go")), std::string::npos);

    // A controller may do both; its records reach the board.
    Client c(g.port);
    c.send(post("/keep.txt", ana, "fresh"));
    EXPECT_EQ(statusOf(c.readResponse(10)), k200);
    EXPECT_EQ(readFile(dir.path + "/w/keep.txt"), "fresh");
    c.send(post("/s", ana, record));
    EXPECT_EQ(statusOf(c.readResponse(10)), k200);
    EXPECT_NE(g.boardGot(2).find(boardFrame(kAddress, "go")), std::string::npos);

    // Failed logins are told with the peer's address, never with a password.
    g.proc->readOutput(100);
    EXPECT_NE(g.proc->out().find("login failed from 127.0.0.1:"), std::string::npos);
    EXPECT_EQ(g.proc->out().find("open sesame"), std::string::npos);
    EXPECT_EQ(g.proc->out().find("No login required"), std::string::npos);
}

// A viewer may subscribe, but a record it sends closes its WebSocket with 1008 and never
// reaches the board; a controller's does.
TEST_F(Logins, ViewerWebSocketRecordsAreRefused) {
    Gateway g(dir, {"QUILLGATE_USERS=" + users});
    ASSERT_TRUE(g.serving);
    const std::string record = inputRecord(kAddress, "ws");
    for (const std::string who : {"vic", "ana"}) {
        Client c(g.port);
        c.send(kHandshake + basic(who, who == "vic" ? "look only" : "open sesame") + "\r\n");
        ASSERT_EQ(statusOf(c.readResponse(10)), "HTTP/1.1 101 Switching Protocols") << who;
        c.send(wsClientFrame(0x82, record, "abcd"));
        if (who == "vic") {
            EXPECT_EQ(c.readBytes(4, 5), std::string("\x88\x02\x03\xf0", 4));
            EXPECT_TRUE(c.waitClosed(5));
            EXPECT_EQ(g.boardGot(0.3).find(boardFrame(kAddress, "ws")), std::string::npos);
        } else {
            EXPECT_NE(g.boardGot(2).find(boardFrame(kAddress, "ws")), std::string::npos);
        }
    }
}

// Read at start, where a bad file ends the program (status 3, the line named), and again on
// SIGHUP, where a bad file keeps the logins in force.
TEST_F(Logins, UsersFileAtStartAndOnSighup) {
    const std::string hash =
        "$y$j9T$abcdefghijklmnopqrstu.$0123456789012345678901234567890123456789012";
    struct {
        const char* name;
        std::string content;
        std::string says;
    } bad[] = {
        {"no role", "ana:" + hash + "\n", "line 1: not name:hash:role"},
        {"unknown role", "# comment\n\nana:" + hash + ":admin\n", "line 3: the role is \"admin\""},
        {"plain password", "ana:secret:control\n", "line 1: the hash is not"},
        {"empty name", ":" + hash + ":view\n", "line 1: the name is empty"},
        {"named twice", "ana:" + hash + ":view\nana:" + hash + ":control\n",
         "line 2: ana is named twice"},
        {"nobody", "# nobody yet\n", "names no user"},
    };
    for (const auto& r : bad) {
        writeFile(dir.path + "/bad", r.content);
        Gateway g(dir, {"QUILLGATE_USERS=" + dir.path + "/bad"}, false);
        EXPECT_EQ(g.proc->waitExit(10), 3) << r.name;
        EXPECT_NE(g.proc->out().find(r.says), std::string::npos) << r.name << g.proc->out();
    }
    {
        Gateway g(dir, {"QUILLGATE_USERS=" + dir.path + "/missing"}, false);
        EXPECT_EQ(g.proc->waitExit(10), 3);
        EXPECT_NE(g.proc->out().find("missing cannot be read"), std::string::npos);
    }

    const std::string later = dir.path + "/later";
    ASSERT_TRUE(addUser(later, "ana", "control", "open sesame"));
    Gateway g(dir, {"QUILLGATE_USERS=" + later});
    ASSERT_TRUE(g.serving);
    auto status = [&](const std::string& who, const std::string& password) {
        return loginStatus(g.port, who, password);
    };
    EXPECT_EQ(status("bo", "new one"), k401);
    ASSERT_TRUE(addUser(later, "bo", "view", "new one"));
    kill(g.proc->pid(), SIGHUP);
    ASSERT_TRUE(g.proc->waitFor("reloaded, 2 users", 10)) << g.proc->out();
    EXPECT_EQ(status("bo", "new one"), k200);
    writeFile(later, "broken\n");
    kill(g.proc->pid(), SIGHUP);
    ASSERT_TRUE(g.proc->waitFor("not reloaded; the users read before stay", 10));
    EXPECT_EQ(status("ana", "open sesame"), k200);
    EXPECT_EQ(g.proc->waitExit(0.2), -1) << "SIGHUP must not end the gateway";
}

// A name that is not in the users file costs what a wrong password costs with the costliest
// kind and cost of hash among the users', so that the time of a refusal does not tell which
// names exist: here after a reload brings a bcrypt user far costlier than yescrypt.
TEST_F(Logins, UnknownNamesCostWhatTheUsersHashesCost) {
    Gateway g(dir, {"QUILLGATE_USERS=" + users});
    ASSERT_TRUE(g.serving);
    double cpu = 0;
    const std::string slow = slowBcrypt("bo's own", 1.0, &cpu);
    ASSERT_FALSE(slow.empty());
    replaceFile(users, readFile(users) + "bo:" + slow + ":view\n");
    kill(g.proc->pid(), SIGHUP);
    ASSERT_TRUE(g.proc->waitFor("reloaded, 3 users", 60)) << g.proc->out();
    // A refusal costs the one-second pause and one crypt(3) run: a run of bo's cost takes
    // about as much CPU in the gateway as here (the test asks for a third), and load only adds
    // time; a yescrypt run takes a tenth of a second at most.
    for (const std::string who : {"bo", "nobody"}) {
        const double start = nowSeconds();
        EXPECT_EQ(loginStatus(g.port, who, "wrong"), k401) << who;
        EXPECT_GE(nowSeconds() - start, 1.0 + cpu / 3) << who << ", a check takes " << cpu;
    }
}

// On SIGHUP a users file that cannot be used keeps the logins in force: one that names
// nobody, or anything but a regular file in its place (a FIFO would hang the reading for
// good); later SIGHUPs are still served, and SIGTERM still stops the gateway.
TEST_F(Logins, UnusableUsersFileOnSighupKeepsTheLogins) {
    Gateway g(dir, {"QUILLGATE_USERS=" + users});
    ASSERT_TRUE(g.serving);
    const std::string good = readFile(users);
    const char* path = users.c_str();
    struct {
        const char* name;
        std::function<void()> put;
        std::string says;
    } rows[] = {
        {"nobody", [&] { replaceFile(users, "# nobody yet\n"); },
         "names no user: nobody could log in"},
        {"a FIFO", [&] { mkfifo(path, 0600); }, "cannot be read: not a regular file"},
        {"a folder", [&] { mkdir(path, 0700); }, "cannot be read: not a regular file"},
        {"nothing", [] {}, "cannot be read: No such file or directory"},
        {"a huge file", [&] { writeFile(users, good + std::string(1 << 20, '#')); },
         "cannot be read: larger than 1 MiB"},
    };
    size_t refused = 0;
    for (const auto& r : rows) {
        remove(path);
        r.put();
        kill(g.proc->pid(), SIGHUP);
        ASSERT_TRUE(printedTimes(*g.proc, "not reloaded; the users read before stay", ++refused, 10))
            << r.name << "\n" << g.proc->out();
        EXPECT_NE(g.proc->out().find(users + " " + r.says), std::string::npos) << r.name;
        EXPECT_EQ(loginStatus(g.port, "ana", "open sesame"), k200) << r.name;
        EXPECT_EQ(loginStatus(g.port, "vic", "look only"), k200) << r.name;
    }
    remove(path);
    writeFile(users, good.substr(0, good.find("vic:")));
    kill(g.proc->pid(), SIGHUP);
    ASSERT_TRUE(g.proc->waitFor("reloaded, 1 users", 10)) << g.proc->out();
    EXPECT_EQ(loginStatus(g.port, "vic", "look only"), k401);
    EXPECT_EQ(loginStatus(g.port, "ana", "open sesame"), k200);
    kill(g.proc->pid(), SIGTERM);
    EXPECT_EQ(g.proc->waitExit(10), 0);
}

// A reload re-checks every open WebSocket's login: one whose user is gone, or demoted from
// control to view, is closed with status 1008 at once, whether it listens to the live view
// or not, and what it sends afterwards never reaches the board; the others go on.
TEST_F(Logins, ReloadClosesWebSocketsWhoseLoginLapsed) {
    ASSERT_TRUE(addUser(users, "cy", "control", "stays"));
    Gateway g(dir, {"QUILLGATE_USERS=" + users});
    ASSERT_TRUE(g.serving);
    const std::string live = "Sec-WebSocket-Protocol: " PUSH_SUBPROTOCOL "\r\n";
    struct {
        const char* name;
        std::string login;
        std::string extra;
        bool stays;
    } rows[] = {
        {"kept", basic("cy", "stays"), "", true},
        {"demoted", basic("ana", "open sesame"), "", false},
        {"demoted, listening", basic("ana", "open sesame"), live, false},
        {"removed viewer, listening", basic("vic", "look only"), live, false},
    };
    std::vector<std::unique_ptr<Client>> clients;
    for (const auto& r : rows) {
        clients.push_back(std::make_unique<Client>(g.port));
        clients.back()->send(kHandshake + r.extra + r.login + "\r\n");
        ASSERT_EQ(statusOf(clients.back()->readResponse(10)), "HTTP/1.1 101 Switching Protocols")
            << r.name;
    }
    std::string now = readFile(users);
    now.replace(now.find(":control\n"), 9, ":view\n");  // ana's line comes first
    now.erase(now.find("vic:"), now.find('\n', now.find("vic:")) + 1 - now.find("vic:"));
    replaceFile(users, now);
    kill(g.proc->pid(), SIGHUP);
    ASSERT_TRUE(g.proc->waitFor("reloaded, 2 users", 10)) << g.proc->out();
    for (size_t i = 0; i < clients.size(); ++i) {
        const std::string record = inputRecord(kAddress, "r" + std::to_string(i));
        if (rows[i].stays) {
            clients[i]->send(wsClientFrame(0x82, record, "abcd"));
            EXPECT_NE(g.boardGot(2).find(boardFrame(kAddress, "r" + std::to_string(i))),
                      std::string::npos)
                << rows[i].name;
            continue;
        }
        EXPECT_EQ(nextClose(*clients[i], 5), std::string("\x88\x02\x03\xf0", 4)) << rows[i].name;
        clients[i]->send(wsClientFrame(0x82, record, "abcd"));
        EXPECT_TRUE(clients[i]->waitClosed(5)) << rows[i].name;
        EXPECT_EQ(g.boardGot(0.3).find(boardFrame(kAddress, "r" + std::to_string(i))),
                  std::string::npos)
            << rows[i].name;
    }
}

// Hundreds of SIGHUPs a second, some with a changed users file, while requests run: every
// request is answered at once as before, and once the signals stop the table is the file's
// last content.
TEST_F(Logins, SighupStormLeavesRequestsServed) {
    Gateway g(dir, {"QUILLGATE_USERS=" + users});
    ASSERT_TRUE(g.serving);
    const std::string base = readFile(users);
    std::atomic<bool> storming{true};
    double worst = 0;
    int answered = 0, refused = 0;
    std::thread requests([&] {
        while (storming) {
            const double start = nowSeconds();
            if (loginStatus(g.port, "ana", "open sesame") != k200) ++refused;
            worst = std::max(worst, nowSeconds() - start);
            ++answered;
        }
    });
    const std::string anaLine = base.substr(0, base.find('\n') + 1);
    const std::string anaHash = anaLine.substr(4, anaLine.rfind(':') - 4);
    const double end = nowSeconds() + 6;
    for (int i = 0; nowSeconds() < end; ++i) {
        if (i % 100 == 0) replaceFile(users, base + "n" + std::to_string(i) + ":" + anaHash + ":view\n");
        kill(g.proc->pid(), SIGHUP);
        usleep(2000);
        if (i % 20 == 0) g.proc->readOutput(0);  // hundreds of lines: the pipe must not fill
    }
    replaceFile(users, anaLine + "bo:" + anaHash + ":view\n");
    kill(g.proc->pid(), SIGHUP);
    storming = false;
    requests.join();
    EXPECT_EQ(refused, 0);
    EXPECT_GT(answered, 0);
    EXPECT_LT(worst, 3.0) << answered << " requests";
    EXPECT_TRUE(waitUntil([&] { return loginStatus(g.port, "bo", "open sesame") == k200; }, 10));
    EXPECT_EQ(loginStatus(g.port, "vic", "look only"), k401);
    EXPECT_EQ(g.proc->waitExit(0.2), -1) << "SIGHUP must not end the gateway";
}

// Pages of the origins the setting lists may act; others may not. Without logins the start
// says that anyone who reaches the gateway may drive the board.
TEST(Origins, ListedOriginsMayAct) {
    Dir dir;
    Gateway g(dir, {"QUILLGATE_ORIGINS=https://dash.example.org, http://127.0.0.1:9"});
    ASSERT_TRUE(g.serving);
    for (const auto& [origin, status] :
         std::vector<std::pair<std::string, std::string>>{{"https://dash.example.org", k200},
                                                          {"http://127.0.0.1:9", k200},
                                                          {"https://dash.example.org.evil", k403},
                                                          {"https://evil.example", k403},
                                                          {"https://dash.example.org:443", k200},
                                                          {"HTTPS://Dash.Example.org:443", k200},
                                                          {"https://dash.example.org:8443", k403},
                                                          {"http://dash.example.org", k403},
                                                          {"http://127.0.0.1:09", k200}}) {
        Client c(g.port);
        c.send(post("/keep.txt", "Origin: " + origin + "\r\n", "x"));
        EXPECT_EQ(statusOf(c.readResponse(10)), status) << origin;
    }
    g.proc->readOutput(100);
    EXPECT_NE(g.proc->out().find("No login required: anyone who reaches http://0.0.0.0:" +
                                 std::to_string(g.port) + "/ may drive the board\n"),
              std::string::npos)
        << g.proc->out();

    Gateway bad(dir, {"QUILLGATE_ORIGINS=dash.example.org"}, false);
    EXPECT_EQ(bad.proc->waitExit(10), 3);
    EXPECT_NE(bad.proc->out().find("QUILLGATE_ORIGINS: \"dash.example.org\" is not an origin"),
              std::string::npos);
}

// The Host rule over the real program: the machine's own name, with and without its domain,
// its canonical name and the names QUILLGATE_HOSTS lists are served, ignoring case and with
// or without a port; another name is refused. A malformed list ends the start with status 3.
TEST(Hosts, MachineAndListedNamesAreServed) {
    Dir dir;
    char host[256] = "";
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    std::string upper = host;
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    std::vector<std::pair<std::string, std::string>> rows = {
        {host, k200},
        {upper, k200},
        {std::string(host, strcspn(host, ".")), k200},
        {"GW.example.org", k200},
        {"lab", k200},
        {"gw.example.org.evil", k403},
        {"example.org", k403},
        {"evil.example", k403}};
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &found) == 0) {
        if (found->ai_canonname != nullptr) rows.push_back({found->ai_canonname, k200});
        freeaddrinfo(found);
    }
    Gateway g(dir, {"QUILLGATE_HOSTS=gw.example.org, Lab"});
    ASSERT_TRUE(g.serving);
    for (const auto& [name, status] : rows) {
        for (const std::string& port : {std::string(), ":" + std::to_string(g.port)}) {
            Client c(g.port);
            c.send("GET /f.txt HTTP/1.1\r\nHost: " + name + port + "\r\n\r\n");
            EXPECT_EQ(statusOf(c.readResponse(10)), status) << name + port;
        }
    }
    std::string sixteen;
    for (int i = 1; i <= 16; ++i) sixteen += "h" + std::to_string(i) + ",";
    for (const auto& [list, bad] : std::vector<std::pair<std::string, std::string>>{
             {"lab,gw.example.org:80", "gw.example.org:80"},
             {"lab, a b", "a b"},
             {"gw/x", "gw/x"},
             {sixteen + "h17", "h17"}}) {
        Gateway b(dir, {"QUILLGATE_HOSTS=" + list}, false);
        EXPECT_EQ(b.proc->waitExit(10), 3) << bad;
        EXPECT_NE(b.proc->out().find("QUILLGATE_HOSTS: \"" + bad + "\" is not a host name"),
                  std::string::npos)
            << b.proc->out();
    }
}

// QUILLGATE_LISTEN: the gateway answers on that address only, and says so.
TEST(Listen, AddressAsChosen) {
    Dir dir;
    for (const auto& [address, url] : std::vector<std::pair<std::string, std::string>>{
             {"127.0.0.1", "http://127.0.0.1:"}, {"::1", "http://[::1]:"}}) {
        Gateway g(dir, {"QUILLGATE_LISTEN=" + address}, false);
        ASSERT_TRUE(g.proc->waitFor("Listening on " + url + std::to_string(g.port) + "/\n", 10))
            << g.proc->out() << g.proc->err();
        Client c(g.port);  // on 127.0.0.1
        c.send("GET /f.txt HTTP/1.1\r\n\r\n");
        EXPECT_EQ(bodyOf(c.readResponse(5)), address == "127.0.0.1" ? "file" : "") << address;
    }
    // A malformed setting, like any other: its name, and status 3.
    Gateway bad(dir, {"QUILLGATE_LISTEN=localhost"}, false);
    EXPECT_EQ(bad.proc->waitExit(10), 3);
    EXPECT_NE(bad.proc->out().find("QUILLGATE_LISTEN must be an IPv4 or IPv6 address"),
              std::string::npos)
        << bad.proc->out();
}

class Tls : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(makeCertificate(dir.path));
        users = dir.path + "/users";
        ASSERT_TRUE(addUser(users, "ana", "control", "open sesame"));
        env = {"QUILLGATE_TLS_CERT=" + dir.path + "/cert.pem",
               "QUILLGATE_TLS_KEY=" + dir.path + "/key.pem", "QUILLGATE_USERS=" + users};
    }
    std::string ca() const { return dir.path + "/cert.pem"; }
    Dir dir;
    std::string users;
    std::vector<std::string> env;
};

// Over TLS the gateway serves as in plain TCP: files, uploads bigger than any buffer, records
// to the board and a long poll; plain HTTP on the port is closed at once, after its answer.
TEST_F(Tls, ServesAsPlainTcpDoes) {
    Gateway g(dir, env);
    ASSERT_TRUE(g.serving) << g.proc->err();
    ASSERT_TRUE(g.proc->waitFor("Listening on https://0.0.0.0:", 10));
    const std::string ana = basic("ana", "open sesame");
    Client c(g.port, ca());
    ASSERT_TRUE(c.ok());
    c.send("GET /f.txt HTTP/1.1\r\n" + ana + "\r\n");
    EXPECT_EQ(bodyOf(c.readResponse(10)), "file");
    std::string big(300000, 'b');
    for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
    c.send(post("/big.bin", ana, big));
    EXPECT_EQ(statusOf(c.readResponse(20)), k200);
    EXPECT_EQ(readFile(dir.path + "/w/big.bin"), big);
    c.send("GET /big.bin HTTP/1.1\r\n" + ana + "\r\n");
    EXPECT_EQ(bodyOf(c.readResponse(20)), big);
    c.send(post("/s", ana, inputRecord(kAddress, "tls")));
    EXPECT_EQ(statusOf(c.readResponse(10)), k200);
    EXPECT_NE(g.boardGot(2).find(boardFrame(kAddress, "tls")), std::string::npos);
    const auto frame = makeFrame(3, 7);
    c.send("GET /s HTTP/1.1\r\n" + ana + "\r\n");
    g.board.send(frame);
    EXPECT_EQ(hex(bodyOf(c.readResponse(10))),
              hex(std::string(frame.begin() + 3, frame.begin() + 12 + frame[3])));

    Client plain(g.port);
    const double start = nowSeconds();
    plain.send("GET /f.txt HTTP/1.1\r\n" + ana + "\r\n");
    EXPECT_TRUE(plain.waitClosed(5));
    EXPECT_LT(nowSeconds() - start, 5.0);
    Client again(g.port, ca());
    again.send("GET /f.txt HTTP/1.1\r\n" + ana + "\r\n");
    EXPECT_EQ(bodyOf(again.readResponse(10)), "file");
}

// Over TLS the gateway's own origin is https, whose default port is 443 on either side.
TEST_F(Tls, OwnOriginHasTheDefaultPortOfHttps) {
    Gateway g(dir, env);
    ASSERT_TRUE(g.serving) << g.proc->err();
    const std::string ana = basic("ana", "open sesame");
    for (const auto& [host, origin, status] :
         std::vector<std::tuple<std::string, std::string, std::string>>{
             {"localhost:443", "https://localhost", k200},
             {"localhost", "https://localhost:443", k200},
             {"localhost:443", "http://localhost", k403},
             {"localhost", "https://localhost:80", k403}}) {
        Client c(g.port, ca());
        c.send(post("/o.txt", "Host: " + host + "\r\nOrigin: " + origin + "\r\n" + ana, "o"));
        EXPECT_EQ(statusOf(c.readResponse(10)), status) << host << " " << origin;
    }
}

// A client that stops in the middle of its handshake gives its slot back within about 10 s:
// ten of them hold every slot, then are closed, and a real client is served.
TEST_F(Tls, StalledHandshakesFreeTheirSlots) {
    Gateway g(dir, env);
    ASSERT_TRUE(g.serving);
    std::vector<std::unique_ptr<Client>> stalled;
    const double start = nowSeconds();
    for (int i = 0; i < 10; ++i) {
        stalled.push_back(std::make_unique<Client>(g.port));
        stalled.back()->send(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11));
    }
    for (auto& s : stalled) EXPECT_TRUE(s->waitClosed(15));
    const double waited = nowSeconds() - start;
    EXPECT_GT(waited, 8.0) << "closed before its handshake time ran out";
    EXPECT_LT(waited, 13.0);
    Client c(g.port, ca());
    ASSERT_TRUE(c.ok());
    c.send("GET /f.txt HTTP/1.1\r\n" + basic("ana", "open sesame") + "\r\n");
    EXPECT_EQ(bodyOf(c.readResponse(10)), "file");
}

// Over TLS the connection reads from its relay's socket pair: a reload that demotes the
// user still closes the WebSocket with 1008 at once.
TEST_F(Tls, ReloadClosesAWebSocketWhoseLoginLapsed) {
    Gateway g(dir, env);
    ASSERT_TRUE(g.serving);
    Client c(g.port, ca());
    ASSERT_TRUE(c.ok());
    c.send(kHandshake + basic("ana", "open sesame") + "\r\n");
    ASSERT_EQ(statusOf(c.readResponse(10)), "HTTP/1.1 101 Switching Protocols");
    std::string now = readFile(users);
    replaceFile(users, now.replace(now.find(":control\n"), 9, ":view\n"));
    kill(g.proc->pid(), SIGHUP);
    EXPECT_EQ(nextClose(c, 5), std::string("\x88\x02\x03\xf0", 4));
    EXPECT_TRUE(c.waitClosed(5));
}

// Unusable files end the start with status 3 and a line; on SIGHUP they keep the ones in use.
TEST_F(Tls, CertificateAtStartAndOnSighup) {
    {
        Gateway g(dir, {"QUILLGATE_TLS_CERT=" + dir.path + "/cert.pem"}, false);
        EXPECT_EQ(g.proc->waitExit(10), 3);
        EXPECT_NE(g.proc->out().find("TLS needs both QUILLGATE_TLS_CERT and QUILLGATE_TLS_KEY"),
                  std::string::npos);
    }
    {
        Gateway g(dir,
                  {"QUILLGATE_TLS_CERT=" + dir.path + "/key.pem",
                   "QUILLGATE_TLS_KEY=" + dir.path + "/key.pem"},
                  false);
        EXPECT_EQ(g.proc->waitExit(10), 3);
        EXPECT_NE(g.proc->out().find("QUILLGATE_TLS_CERT: " + dir.path + "/key.pem cannot be used"),
                  std::string::npos)
            << g.proc->out();
    }
    Gateway g(dir, env);
    ASSERT_TRUE(g.serving);
    const std::string keep = readFile(dir.path + "/cert.pem");
    writeFile(dir.path + "/cert.pem", "not a certificate\n");
    kill(g.proc->pid(), SIGHUP);
    ASSERT_TRUE(g.proc->waitFor("TLS: the certificate and key in use stay", 10));
    // A FIFO in place of the key would hang the reading for good: it is not even opened.
    const std::string key = dir.path + "/key.pem", keepKey = readFile(key);
    remove(key.c_str());
    mkfifo(key.c_str(), 0600);
    kill(g.proc->pid(), SIGHUP);
    ASSERT_TRUE(g.proc->waitFor("QUILLGATE_TLS_KEY: " + key + " cannot be used: not a regular file", 10))
        << g.proc->out();
    ASSERT_TRUE(printedTimes(*g.proc, "TLS: the certificate and key in use stay", 2, 10));
    remove(key.c_str());
    writeFile(key, keepKey);
    writeFile(dir.path + "/cert.pem", keep);
    kill(g.proc->pid(), SIGHUP);
    ASSERT_TRUE(g.proc->waitFor("TLS: " + ca() + " and " + key + " reloaded", 10));
    Client c(g.port, ca());
    ASSERT_TRUE(c.ok());
    c.send("GET /f.txt HTTP/1.1\r\n" + basic("ana", "open sesame") + "\r\n");
    EXPECT_EQ(bodyOf(c.readResponse(10)), "file");
}

// Plain HTTP on the TLS port is told where to go: 400 naming the port's https address, with
// the Host field's host when it is sane (its port replaced by the listening one), else the
// address the client reached; then the connection closes. A head that does not end is
// answered at the handshake deadline; what does not begin with a letter is no HTTP and gets
// no answer.
TEST_F(Tls, PlainHttpIsToldTheHttpsAddress) {
    Gateway g(dir, env);
    ASSERT_TRUE(g.serving) << g.proc->err();
    const std::string port = std::to_string(g.port);
    const auto answer = [&](const std::string& host) {
        const std::string body = "This port speaks HTTPS: https://" + host + ":" + port + "/";
        return "HTTP/1.1 400 Bad Request\r\nContent-type: text/plain; charset=utf-8\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct {
        const char* name;
        std::string head;  // the fields after the request line
        const char* host;
    } rows[] = {
        {"its own address", "Host: 127.0.0.1:" + port + "\r\n", "127.0.0.1"},
        {"a name with another port", "Accept: */*\r\nHost: Gate-1.example:80\r\n",
         "Gate-1.example"},
        {"an IPv6 literal", "Host: [::1]:8443\r\n", "[::1]"},
        {"any case, blanks around", "hOST: \t lab3 \r\n", "lab3"},
        {"no Host field", "Accept: */*\r\n", "127.0.0.1"},
        {"a path in the host", "Host: evil.example/x\r\n", "127.0.0.1"},
        {"a blank in the host", "Host: a b\r\n", "127.0.0.1"},
        {"a user in the host", "Host: ana@evil.example\r\n", "127.0.0.1"},
        {"markup in the host", "Host: <b>x</b>\r\n", "127.0.0.1"},
        {"a port that is no number", "Host: lab3:80x\r\n", "127.0.0.1"},
        {"two Host fields", "Host: a.example\r\nHost: b.example\r\n", "127.0.0.1"},
        {"a longer field name", "Hosts: a.example\r\n", "127.0.0.1"},
    };
    for (const auto& r : rows) {
        Client c(g.port);
        c.send("GET /f.txt HTTP/1.1\r\n" + r.head + "\r\n");
        EXPECT_EQ(c.readResponse(5), answer(r.host)) << r.name;
        EXPECT_TRUE(c.waitClosed(5)) << r.name;
    }
    Client withBody(g.port);  // the unread body must not reset the answer away
    withBody.send("POST /f.txt HTTP/1.1\r\nHost: lab3\r\nContent-Length: 100000\r\n\r\n" +
                  std::string(100000, 'p'));
    EXPECT_EQ(withBody.readResponse(5), answer("lab3"));
    EXPECT_TRUE(withBody.waitClosed(5));

    Client unfinished(g.port);
    const double start = nowSeconds();
    unfinished.send("GET /f.txt HTTP/1.1\r\nHost: lab3\r\n");
    EXPECT_EQ(unfinished.readResponse(15), answer("lab3"));
    EXPECT_GT(nowSeconds() - start, 8.0) << "answered before the head could end";
    EXPECT_TRUE(unfinished.waitClosed(5));

    Client noHttp(g.port);
    noHttp.send("\x01garbage\r\n\r\n");
    EXPECT_TRUE(noHttp.waitClosed(15));
    EXPECT_EQ(noHttp.readBytes(1, 0.1), "");
}

namespace {
// The threads process `pid` runs, from its status.
int threadsOf(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
    return -1;
}
}  // namespace

// A client on a slow link that stops reading in the middle of a big download holds nobody else
// up: every other client is served all along, also once its slot gave up (the send time-out)
// and the next client takes that slot; the relay, left with bytes the client does not take,
// gives up within the send time-out too, and its thread is gone.
// Clients that send the first letter of a plain request and no more free their slots at once,
// while their relays wait for the rest of the head: those that linger so are bounded, and
// the port goes on serving beside them.
TEST_F(Tls, LingeringRelaysAreBounded) {
    Gateway g(dir, env);
    ASSERT_TRUE(g.serving) << g.proc->err();
    std::vector<std::unique_ptr<Client>> lingerers;
    for (int i = 0; i < 3 * TLS_LINGER_MAX; ++i) {
        lingerers.push_back(std::make_unique<Client>(g.port));
        lingerers.back()->send("G");
    }
    int relays = 0;  // once every connection was placed, those beyond the bound have ended
    for (const double end = nowSeconds() + 3; nowSeconds() < end; usleep(50000))
        relays = threadsNamed(g.proc->pid(), "qg-tls-relay");
    EXPECT_LE(relays, TLS_LINGER_MAX);
    Client c(g.port, ca());
    ASSERT_TRUE(c.ok()) << "a TLS client beside them";
    c.send("GET /f.txt HTTP/1.1\r\n" + basic("ana", "open sesame") + "\r\n");
    EXPECT_EQ(statusOf(c.readResponse(10)), k200);
}

TEST_F(Tls, AClientThatStopsReadingHoldsNobodyUp) {
    Gateway g(dir, env);
    ASSERT_TRUE(g.serving) << g.proc->err();
    writeFile(dir.path + "/w/big.bin", std::string(16 << 20, 'b'));  // more than all buffers
    const std::string ana = basic("ana", "open sesame");
    const auto served = [&] {
        Client c(g.port, ca());
        c.send("GET /f.txt HTTP/1.1\r\n" + ana + "\r\n");
        const bool ok = bodyOf(c.readResponse(5)) == "file";
        c.close();
        usleep(500000);  // its threads are gone
        return ok;
    };
    ASSERT_TRUE(served());
    const pid_t pid = g.proc->pid();
    const int threads = threadsOf(pid);
    Client stuck(g.port, ca(), {4096, 536});
    ASSERT_TRUE(stuck.ok());
    stuck.send("GET /big.bin HTTP/1.1\r\n" + ana + "\r\n");
    // The slot's reader ends once a send took nothing for 10 s; its relay stays.
    const double start = nowSeconds();
    while (threadsOf(pid) > threads + 1 && nowSeconds() - start < 40)
        EXPECT_TRUE(served()) << nowSeconds() - start << " s after the download began";
    ASSERT_EQ(threadsOf(pid), threads + 1) << "the slot did not give up";
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(served()) << "after the slot gave up";
    EXPECT_TRUE(waitUntil([&] { return threadsOf(pid) == threads; }, 15))
        << threadsOf(pid) << " threads, " << threads << " before the download";
}

namespace {
// Runs the HTTPS request `request` again and again, each answer read whole, until the
// gateway is gone.
void downloadUntilGone(unsigned short port, const std::string& ca, const std::string& request) {
    for (;;) {
        Client c(port, ca);
        if (!c.ok()) return;
        c.send(request);
        if (c.readResponse(10).empty()) return;
    }
}

}  // namespace

// SIGTERM while HTTPS downloads, and logins checked for each, run in the relay and connection
// threads, the board going at the same moment: every time the program ends with status 0,
// "Terminating on signal 15" once, the board's line once at most, and no sanitizer report
// (in the sanitizer builds).
TEST_F(Tls, StopsCleanlyUnderDownloads) {
    signal(SIGPIPE, SIG_IGN);  // a request over TLS to a gateway just gone fails, not the test
    writeFile(dir.path + "/w/big.bin", std::string(1 << 20, 'd'));
    const std::string request = "GET /big.bin HTTP/1.1\r\n" + basic("ana", "open sesame") + "\r\n";
    for (int run = 0; run < 20; ++run) {
        Gateway g(dir, env);
        ASSERT_TRUE(g.serving) << g.proc->err();
        std::vector<std::thread> downloads;
        for (int i = 0; i < 4; ++i)
            downloads.emplace_back(downloadUntilGone, g.port, ca(), request);
        usleep(300000);
        kill(g.proc->pid(), SIGTERM);
        g.board.closeMaster();
        const int status = g.proc->waitExit(10);
        for (auto& d : downloads) d.join();
        EXPECT_EQ(status, 0) << "run " << run << "\n" << g.proc->err();
        EXPECT_EQ(g.proc->err().find("Sanitizer"), std::string::npos) << g.proc->err();
        EXPECT_EQ(occurrences(g.proc->out(), "Terminating on signal 15\n"), 1u) << g.proc->out();
        EXPECT_LE(occurrences(g.proc->out(), "Board link lost"), 1u) << g.proc->out();
    }
}
