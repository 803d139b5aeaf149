// The install tree as `cmake --install` lays it out and as the Debian package carries it:
// the installed program serves the installed web root, and the unit template names them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "board.h"
#include "client.h"
#include "process.h"

namespace {
bool have(const std::string& tool) {
    return system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string fileText(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Output of a shell command, empty when it failed.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char b[4096];
    for (size_t n; (n = fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
    return pclose(p) == 0 ? out : "";
}

struct Scratch {
    Scratch() {
        char tmpl[] = "/tmp/qg-install-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~Scratch() { system(("rm -rf " + dir).c_str()); }
    std::string dir;
};

std::string get(unsigned short port, const std::string& target) {
    for (const double end = nowSeconds() + 10; nowSeconds() < end; usleep(20000)) {
        Client c(port);
        if (!c.ok()) continue;
        c.send("GET " + target + " HTTP/1.1\r\n\r\n");
        return c.readResponse(10);
    }
    return "";
}
}  // namespace

// Installed under a fresh prefix, the program serves the console from the installed web root
// on a board device, and the unit template starts that program with that root.
TEST(Install, InstalledProgramServesTheInstalledWebRoot) {
    Scratch s;
    const std::string prefix = s.dir + "/usr";
    ASSERT_NE(
        run(std::string(QG_CMAKE) + " --install " + QG_BUILD_DIR + " --prefix " + prefix + " 2>&1"),
        "");
    const std::string root = prefix + "/share/quillgate/w";
    const std::string unit = fileText(prefix + "/lib/systemd/system/quillgate@.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/quillgate /dev/%I ${QUILLGATE_PORT} " +
                        root + "\n"),
              std::string::npos)
        << unit;
    for (const char* line :
         {"\nRestart=on-failure\n", "\nSupplementaryGroups=dialout\n", "\nNoNewPrivileges=yes\n",
          "\nProtectSystem=strict\n", "\nPrivateTmp=yes\n", "\nEnvironmentFile=-"}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    EXPECT_NE(unit.find("\nReadWritePaths=" + root + "\n"), std::string::npos);
    EXPECT_EQ(access((prefix + "/bin/quillgate-doctor").c_str(), X_OK), 0);
    EXPECT_EQ(access((prefix + "/bin/quillgate-passwd").c_str(), X_OK), 0);

    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    Process gw(prefix + "/bin/quillgate", {board.path(), std::to_string(port), root});
    ASSERT_TRUE(gw.waitFor("Connected\n", 10)) << gw.out();
    const std::string r = get(port, "/u/index.htm");
    EXPECT_EQ(r.substr(0, 15), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(r), fileText(std::string(QG_SOURCE_DIR) + "/w/u/index.htm"));
}

// systemd's own check accepts the unit where systemd is installed.
TEST(Install, SystemdAcceptsTheUnit) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    Scratch s;
    const std::string prefix = s.dir + "/usr";
    ASSERT_NE(
        run(std::string(QG_CMAKE) + " --install " + QG_BUILD_DIR + " --prefix " + prefix + " 2>&1"),
        "");
    const std::string dir = prefix + "/lib/systemd/system";
    const std::string out =
        run("cd " + dir +
            " && systemd-analyze verify ./quillgate@ttyUSB0.service 2>&1 && echo verified");
    EXPECT_NE(out.find("verified"), std::string::npos) << out;
    EXPECT_EQ(out.find("quillgate@"), std::string::npos) << "no complaint about the unit: " << out;
}

// The Debian package carries the program, the unit template and the web root under /usr,
// with the unit naming those paths.
TEST(Install, DebianPackageHoldsTheUnitAndTheWebRoot) {
    if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    Scratch s;
    const std::string made = run(std::string(QG_CPACK) + " -G DEB --config " + QG_BUILD_DIR +
                                 "/CPackConfig.cmake -B " + s.dir + " 2>&1");
    ASSERT_NE(made.find(".deb generated"), std::string::npos) << made;
    const std::string deb = run("ls " + s.dir + "/*.deb");
    ASSERT_FALSE(deb.empty());
    const std::string debPath = deb.substr(0, deb.find('\n'));
    const std::string list = run("dpkg-deb -c " + debPath);
    for (const char* path :
         {" ./usr/bin/quillgate\n", " ./usr/bin/quillgate-doctor\n",
          " ./usr/bin/quillgate-passwd\n", " ./usr/lib/systemd/system/quillgate@.service\n",
          " ./usr/share/quillgate/w/u/index.htm\n", " ./usr/share/quillgate/w/u/quillgate.js\n",
          " ./usr/share/quillgate/example.conf\n"}) {
        EXPECT_NE(list.find(path), std::string::npos) << path << " in\n" << list;
    }
    const std::string unit = run("dpkg-deb --fsys-tarfile " + debPath +
                                 " | tar -xOf - ./usr/lib/systemd/system/quillgate@.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/quillgate /dev/%I ${QUILLGATE_PORT} "
                        "/usr/share/quillgate/w\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nEnvironmentFile=-/etc/quillgate/%i.conf\n"), std::string::npos);
}
