// Files under the web root: target resolution, content types, refusals, downloads of exact
// length and uploads stored exactly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Http.h"
#include "Web.h"
#include "client.h"
#include "files.h"
#include "gateway.h"
#include "process.h"

namespace {

// Each case gets a web root of its own with a few known files. TearDown removes it even when an
// ASSERT has ended the case early.
class Files : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {}
    void SetUp() override {
        // mkdtemp writes the unique name over the X's, so this must be a writable array.
        // Afterwards it holds the same path as root.
        char tmpl[] = "/tmp/qg-root-XXXXXX";
        root = mkdtemp(tmpl);
        mkdir((root + "/u").c_str(), 0755);
        mkdir((root + "/dir").c_str(), 0755);
        writeFile(root + "/u/index.htm", "<p>console</p>");
        writeFile(root + "/index.htm", "<p>top</p>");
        writeFile(root + "/README", "read me");
        writeFile(root + "/schema.json", "{}");
        port = freshGateway(tmpl);
    }
    void TearDown() override { system(("rm -rf " + root).c_str()); }

    // Uses a new connection for each request. The target goes into the request line as given, so
    // dots and a missing leading slash reach the server unchanged.
    std::string get(const std::string& target, const char* method = "GET") {
        Client c(port);
        c.send(std::string(method) + " " + target + " HTTP/1.1\r\n\r\n");
        return c.readResponse();
    }
    std::string root;
    unsigned short port;
};

// Gives the header's value, or an empty string when the header is absent. The 14 is the length of
// "Content-type: ": with the header at 17, right behind "HTTP/1.1 200 OK", the value starts at 31
// and runs to the line end.
std::string typeOf(const std::string& r) {
    const size_t at = r.find("Content-type: ");
    return at == std::string::npos ? "" : r.substr(at + 14, r.find("\r\n", at) - at - 14);
}
}  // namespace

TEST_F(Files, RootServesTheConsoleAndFallsBack) {
    std::string r = get("/");
    EXPECT_EQ(bodyOf(r), "<p>console</p>");
    EXPECT_EQ(typeOf(r), "text/html; charset=utf-8");
    unlink((root + "/u/index.htm").c_str());
    r = get("/");
    EXPECT_EQ(bodyOf(r), "<p>top</p>");
    EXPECT_EQ(typeOf(r), "text/html; charset=utf-8");
    // No schema.json exists below /u; the answer comes from the one in the root, so the fallback
    // also holds for a path that names /u.
    r = get("/u/schema.json");
    EXPECT_EQ(bodyOf(r), "{}");
    EXPECT_EQ(typeOf(r), "application/javascript");
}

TEST_F(Files, ContentTypeByNameAndRefusals) {
    for (const char* name : {"a.png", "a.css.bak", "x.json", "x.txt", "page.html"}) {
        writeFile(root + "/" + name, "x");
    }
    // The table keeps only pointers into these two strings, so they must live as long as it does.
    // A name of 250 characters is one Linux file systems commonly allow, one of 800 is too long
    // for them; both must end as a plain 404.
    const std::string longName = "/" + std::string(250, 'n');
    const std::string longDir = "/" + std::string(800, 'n') + "/";
    struct {
        const char* method;
        const char* target;
        const char* status;
        const char* type;
    } rows[] = {
        {"GET", "/README", "200 OK", "text/plain; charset=utf-8"},
        {"GET", "/a.png", "200 OK", "application/octet-stream"},
        {"GET", "/a.css.bak", "200 OK", "text/css; charset=utf-8"},
        {"GET", "/x.json", "200 OK", "application/javascript"},
        {"GET", "/x.txt", "200 OK", "text/plain; charset=utf-8"},
        {"GET", "/page.html", "200 OK", "text/html; charset=utf-8"},
        {"GET", "/missing", "404 Not Found", "text/plain; charset=utf-8"},
        {"GET", "/../etc/passwd", "403 Forbidden", "text/plain; charset=utf-8"},
        {"GET", "/u/../README", "403 Forbidden", "text/plain; charset=utf-8"},
        {"GET", "ab", "403 Forbidden", "text/plain; charset=utf-8"},
        {"GET", "/dir", "404 Not Found", "text/plain; charset=utf-8"},
        {"GET", "/dir/", "404 Not Found", "text/html; charset=utf-8"},
        {"GET", longName.c_str(), "404 Not Found", ""},
        {"GET", longDir.c_str(), "404 Not Found", ""},
        {"POST", "/u/x.txt", "403 Forbidden", ""},
        {"POST", "/", "403 Forbidden", ""},
        {"POST", "/nodir/x.txt", "404 Not Found", ""},
        {"POST", "/dir", "404 Not Found", ""},
    };
    for (const auto& r : rows) {
        const std::string got = get(r.target, r.method);
        EXPECT_EQ(statusOf(got), std::string("HTTP/1.1 ") + r.status)
            << r.method << " " << r.target;
        // An empty type in a row means that only the status is checked.
        if (*r.type) {
            EXPECT_EQ(typeOf(got), r.type) << r.target;
        }
    }
    // The refused upload to /nodir/x.txt must not have created the directory on its way.
    struct stat st;
    EXPECT_NE(stat((root + "/nodir").c_str(), &st), 0);
}

TEST_F(Files, HeadAnnouncesTheSizeWithoutBody) {
    Client c(port);
    c.send("HEAD /README HTTP/1.1\r\n\r\nGET /README HTTP/1.1\r\n\r\n");
    // Reads exactly as many bytes as the head of a GET for the same file has. If the HEAD answer
    // carried a body, those bytes would stand in front of the next answer and spoil it.
    const std::string head = c.readBytes(headOf(get("/README")).size());
    // The number is right-aligned in six places: one space after the colon, five of padding, then
    // the 7 for "read me".
    EXPECT_NE(head.find("Content-Length:      7\r\n"), std::string::npos) << head;
    EXPECT_EQ(bodyOf(c.readResponse()), "read me");
}

TEST_F(Files, LargeFileIsSentWithItsExactLength) {
    std::string big(1500000, '\0');
    // i * 7 alone repeats every 256 bytes, so a lost or doubled block of 1024 could go unnoticed.
    // The term i / 251 moves the pattern on by 4 or 5 over such a block, which makes the damage
    // visible.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    writeFile(root + "/big.bin", big);
    Client c(port);
    c.send("GET /big.bin HTTP/1.1\r\n\r\n");
    const std::string r = c.readResponse(20);
    EXPECT_NE(headOf(r).find("Content-Length: 1500000\r\n"), std::string::npos);
    EXPECT_TRUE(bodyOf(r) == big);
    c.send("GET /README HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(c.readResponse()), "read me");
}

// Files that fit behind the head in the output buffer leave with it in one send, larger ones
// in blocks behind it: either way, and at the edge between the two, the exact bytes, and the
// next answer on the connection intact.
TEST_F(Files, FilesAroundTheOutputBufferSizeAreSentExactly) {
    writeFile(root + "/empty.bin", "");
    const std::string head0 = headOf(get("/empty.bin"));
    ASSERT_FALSE(head0.empty());
    // The largest body that still fits in the buffer behind the head. The head measured for the
    // empty file serves for the other sizes as well, because the length is padded to six places
    // and none of them needs more.
    const size_t room = MAX_BUF_SIZE - head0.size();
    Client c(port);
    for (size_t size :
         {size_t(0), size_t(1), size_t(1024), room - 1, room, room + 1, size_t(MAX_BUF_SIZE) + 7}) {
        std::string data(size, '\0');
        for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 13 + i / 97);
        writeFile(root + "/f.bin", data);
        std::string len = std::to_string(size);
        // Rebuilds the server's padding: 1024 becomes two spaces and the four digits.
        if (len.size() < 6) len = std::string(6 - len.size(), ' ') + len;
        const std::string want =
            "HTTP/1.1 200 OK\r\nContent-type: application/octet-stream\r\n"
            "Content-Length: " +
            len + "\r\n\r\n" + data;
        c.send("GET /f.bin HTTP/1.1\r\n\r\nGET /README HTTP/1.1\r\n\r\n");
        EXPECT_TRUE(c.readBytes(want.size(), 10) == want) << size << " bytes";
        EXPECT_EQ(bodyOf(c.readResponse()), "read me") << "behind " << size << " bytes";
    }
}

// A file of 2 GiB and more (sparse here) is announced with its exact size and sent whole.
TEST_F(Files, FileOfTwoGibibytesAndMoreIsSentWhole) {
    // 2147483653 bytes, which a signed 32-bit length cannot hold.
    const long long size = (1LL << 31) + 5;
    const int f = open((root + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(f, 0);
    ASSERT_EQ(ftruncate(f, size), 0);
    // The mark starts at offset 2147483648, the first one beyond the signed 32-bit range, so it
    // arrives only if the server reads on correctly past that point.
    ASSERT_EQ(pwrite(f, "tail!", 5, size - 5), 5);
    close(f);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-type: application/octet-stream\r\n"
        "Content-Length: 2147483653\r\n\r\n";
    Client c(port);
    c.send("HEAD /huge.bin HTTP/1.1\r\n\r\nGET /huge.bin HTTP/1.1\r\n\r\n");
    ASSERT_EQ(c.readBytes(head.size()), head) << "HEAD";
    ASSERT_EQ(c.readBytes(head.size()), head) << "GET";
    long long got = 0;
    std::string last;
    while (got < size) {
        // Taking at most 1 MiB at a time keeps the file out of memory. After 2048 full blocks 5
        // bytes remain, so the final block is just the mark.
        const size_t want = size_t(std::min<long long>(1 << 20, size - got));
        last = c.readBytes(want, 30);
        // A short block must end the case here, since got is advanced by the size asked for, not
        // by the size received.
        ASSERT_EQ(last.size(), want) << "connection ended after " << got + last.size() << " bytes";
        got += static_cast<long long>(want);
    }
    EXPECT_EQ(got, size);
    EXPECT_EQ(last.substr(last.size() - 5), "tail!");
    c.send("GET /README HTTP/1.1\r\n\r\n");
    EXPECT_EQ(bodyOf(c.readResponse()), "read me") << "more bytes than announced";
}

TEST_F(Files, UploadsAreStoredExactly) {
    std::string data(70000, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
    Client c(port);
    // The body comes in three parts of 100, 40000 and 29900 bytes, the first together with the
    // head, so the server has to join what it read with the head and what follows.
    c.sendPieces({"POST /up.bin HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + data.substr(0, 100),
                  data.substr(100, 40000), data.substr(40100)});
    EXPECT_EQ(bodyOf(c.readResponse()), "200 OK");
    EXPECT_TRUE(readFile(root + "/up.bin") == data);
    writeFile(root + "/up.bin", "old");
    // Without a Content-Length the body counts as empty. The old content must go all the same, so
    // the file ends up with no bytes rather than with "old".
    c.send("POST /up.bin HTTP/1.1\r\n\r\n");
    EXPECT_EQ(statusOf(c.readResponse()), "HTTP/1.1 200 OK");
    EXPECT_EQ(readFile(root + "/up.bin"), "");
}

TEST_F(Files, CurlUploadAndDownload) {
    if (system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl not installed";
    // The process id in the name keeps test runs going on at the same time from sharing the file.
    writeFile("/tmp/qg-upload-" + std::to_string(getpid()), "uploaded by curl\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Uploads are POST; curl's -T alone would send PUT, which the gateway does not implement.
    Process put("/usr/bin/curl", {"-s", "-X", "POST", "-T",
                                  "/tmp/qg-upload-" + std::to_string(getpid()), base + "/c.txt"});
    // The upload must have finished before the download starts, which asks for the file it stored.
    ASSERT_EQ(put.waitExit(10), 0);
    EXPECT_EQ(put.out(), "200 OK");
    Process fetch("/usr/bin/curl", {"-s", base + "/c.txt"});
    ASSERT_EQ(fetch.waitExit(10), 0);
    EXPECT_EQ(fetch.out(), "uploaded by curl\n");
    unlink(("/tmp/qg-upload-" + std::to_string(getpid())).c_str());
}
