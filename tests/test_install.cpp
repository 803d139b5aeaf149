// The install tree as `cmake --install` lays it out and the Debian package as dpkg, lintian
// and man see it: the installed program serves the served web root with the installed
// console, the unit names them, and the package installs, upgrades and purges cleanly.
#include <gtest/gtest.h>
#include <sys/stat.h>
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

// Whether `path` is there, a symbolic link whose target is not (as in a test root) included.
bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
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

bool installTo(const std::string& prefix) {
    return !run(std::string(QG_CMAKE) + " --install " + QG_BUILD_DIR + " --prefix " + prefix +
                " 2>&1")
                .empty();
}

// The Debian package of this build, made in `dir`, with another version when one is given.
std::string makeDeb(const std::string& dir, const std::string& version = "") {
    const std::string made =
        run(std::string(QG_CPACK) + " -G DEB --config " + QG_BUILD_DIR + "/CPackConfig.cmake -B " +
            dir + (version.empty() ? "" : " -D CPACK_PACKAGE_VERSION=" + version) + " 2>&1");
    if (made.find(".deb generated") == std::string::npos) return "";
    const std::string deb = run("ls " + dir + "/*.deb");
    return deb.substr(0, deb.find('\n'));
}

std::string request(unsigned short port, const std::string& head, const std::string& body = "") {
    for (const double end = nowSeconds() + 10; nowSeconds() < end; usleep(20000)) {
        Client c(port);
        if (!c.ok()) continue;
        c.send(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        return c.readResponse(10);
    }
    return "";
}
}  // namespace

// Installed under a fresh prefix, the program serves the console from the served web root
// through its link to the installed one, stores uploads there, and cannot have the console
// replaced; the unit template starts that program with that root.
TEST(Install, InstalledProgramServesTheInstalledWebRoot) {
    Scratch s;
    const std::string prefix = s.dir + "/usr";
    ASSERT_TRUE(installTo(prefix));
    const std::string root = prefix + "/var/lib/quillgate/w";
    const std::string unit = fileText(prefix + "/lib/systemd/system/quillgate@.service");
    EXPECT_NE(unit.find("\nExecStart=" + prefix + "/bin/quillgate /dev/%I ${QUILLGATE_PORT} " +
                        root + "\n"),
              std::string::npos)
        << unit;
    for (const std::string& line :
         {"\nReadWritePaths=" + root + "\n",
          "\nEnvironmentFile=-" + prefix + "/etc/quillgate/default.conf\n",
          "\nEnvironmentFile=-" + prefix + "/etc/quillgate/%i.conf\n",
          std::string("\nRestart=on-failure\n"), std::string("\nSupplementaryGroups=dialout\n"),
          std::string("\nNoNewPrivileges=yes\n"), std::string("\nProtectSystem=strict\n"),
          std::string("\nPrivateTmp=yes\n")}) {
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    }
    EXPECT_TRUE(exists(prefix + "/etc/quillgate/default.conf"));
    EXPECT_EQ(fileText(prefix + "/share/quillgate/board.example.toml"),
              fileText(std::string(QG_SOURCE_DIR) + "/board.example.toml"));
    EXPECT_EQ(access((prefix + "/bin/quillgate-doctor").c_str(), X_OK), 0);
    EXPECT_EQ(access((prefix + "/bin/quillgate-passwd").c_str(), X_OK), 0);

    PtyBoard board;
    const unsigned short port = freeLoopbackPort();
    Process gw(prefix + "/bin/quillgate", {board.path(), std::to_string(port), root});
    ASSERT_TRUE(gw.waitFor("Connected\n", 10)) << gw.out();
    const std::string console = fileText(std::string(QG_SOURCE_DIR) + "/w/u/index.htm");
    const std::string r = request(port, "GET /u/index.htm HTTP/1.1\r\n");
    EXPECT_EQ(statusOf(r), "HTTP/1.1 200 OK");
    EXPECT_EQ(bodyOf(r), console);
    EXPECT_EQ(statusOf(request(port, "POST /upload/note.txt HTTP/1.1\r\n", "a note")),
              "HTTP/1.1 200 OK");
    EXPECT_EQ(fileText(root + "/upload/note.txt"), "a note");
    EXPECT_EQ(statusOf(request(port, "POST /u/index.htm HTTP/1.1\r\n", "defaced")),
              "HTTP/1.1 403 Forbidden");
    EXPECT_EQ(fileText(prefix + "/share/quillgate/w/u/index.htm"), console);
}

// The settings are the administrator's: installing again keeps an edited settings file.
TEST(Install, InstallingAgainKeepsTheEditedSettings) {
    Scratch s;
    const std::string prefix = s.dir + "/usr/local";
    ASSERT_TRUE(installTo(prefix));
    const std::string conf = prefix + "/etc/quillgate/default.conf";
    const std::string edited = fileText(conf) + "QUILLGATE_LISTEN=127.0.0.1\n";
    std::ofstream(conf) << edited;
    ASSERT_TRUE(installTo(prefix));
    EXPECT_EQ(fileText(conf), edited);
}

// systemd's own check accepts the unit where systemd is installed, its manual page is where
// its Documentation= points, and the confinement stays at the exposure it has now (1.7 of 10).
TEST(Install, SystemdAcceptsTheUnit) {
    if (!have("systemd-analyze")) GTEST_SKIP() << "systemd-analyze is not installed";
    Scratch s;
    const std::string prefix = s.dir + "/usr";
    ASSERT_TRUE(installTo(prefix));
    const std::string dir = prefix + "/lib/systemd/system";
    const std::string out =
        run("cd " + dir + " && MANPATH=" + prefix + "/share/man" +
            " systemd-analyze verify ./quillgate@ttyUSB0.service 2>&1 && echo verified");
    EXPECT_NE(out.find("verified"), std::string::npos) << out;
    EXPECT_EQ(out.find("quillgate@"), std::string::npos) << "no complaint about the unit: " << out;
    const std::string exposure =
        run("cd " + dir + " && systemd-analyze security --offline=true --threshold=20" +
            " ./quillgate@ttyUSB0.service 2>&1 && echo within");
    EXPECT_NE(exposure.find("within"), std::string::npos) << exposure;
}

// The Debian package carries the programs, the unit template, the read-only console and the
// example board description under /usr, the served web root under /var/lib with its link to
// the console, and the settings as a conffile that its control archive lists.
TEST(Install, DebianPackageHoldsTheUnitAndTheWebRoots) {
    if (!have("dpkg-deb")) GTEST_SKIP() << "dpkg-deb is not installed";
    Scratch s;
    const std::string deb = makeDeb(s.dir);
    ASSERT_FALSE(deb.empty());
    const std::string list = run("dpkg-deb -c " + deb);
    for (const char* path :
         {" ./usr/bin/quillgate\n", " ./usr/bin/quillgate-doctor\n",
          " ./usr/bin/quillgate-passwd\n", " ./usr/lib/systemd/system/quillgate@.service\n",
          " ./usr/share/quillgate/w/u/index.htm\n", " ./usr/share/quillgate/w/u/quillgate.js\n",
          " ./usr/share/quillgate/board.example.toml\n",
          " ./var/lib/quillgate/w/u -> /usr/share/quillgate/w/u\n",
          " ./var/lib/quillgate/w/upload/\n", " ./etc/quillgate/default.conf\n",
          " ./usr/share/doc/quillgate/copyright\n", " ./usr/share/doc/quillgate/changelog.gz\n"}) {
        EXPECT_NE(list.find(path), std::string::npos) << path << " in\n" << list;
    }
    const std::string unit = run("dpkg-deb --fsys-tarfile " + deb +
                                 " | tar -xOf - ./usr/lib/systemd/system/quillgate@.service");
    EXPECT_NE(unit.find("\nExecStart=/usr/bin/quillgate /dev/%I ${QUILLGATE_PORT} "
                        "/var/lib/quillgate/w\n"),
              std::string::npos)
        << unit;
    EXPECT_NE(unit.find("\nReadWritePaths=/var/lib/quillgate/w\n"), std::string::npos);
    EXPECT_NE(unit.find("\nEnvironmentFile=-/etc/quillgate/%i.conf\n"), std::string::npos);
    EXPECT_EQ(run("dpkg-deb --ctrl-tarfile " + deb + " | tar -xOf - ./conffiles"),
              "/etc/quillgate/default.conf\n");
}

// lintian, Debian's package checker, finds no error and no warning beyond the overrides the
// package carries.
TEST(Install, LintianFindsNothingWrong) {
    if (!have("lintian")) GTEST_SKIP() << "lintian is not installed";
    Scratch s;
    const std::string deb = makeDeb(s.dir);
    ASSERT_FALSE(deb.empty());
    const std::string out = run("lintian " + deb + " 2>&1; echo ran");
    ASSERT_NE(out.find("ran"), std::string::npos);
    EXPECT_EQ(out.find("E: "), std::string::npos) << out;
    EXPECT_EQ(out.find("W: "), std::string::npos) << out;
}

// The manual pages the package carries format without a warning, and quillgate(8) describes
// every setting that `quillgate --help` lists.
TEST(Install, ManualPagesFormatWithoutWarnings) {
    if (!have("man") || !have("dpkg-deb")) GTEST_SKIP() << "man or dpkg-deb is not installed";
    Scratch s;
    const std::string deb = makeDeb(s.dir);
    ASSERT_FALSE(deb.empty());
    ASSERT_NE(run("dpkg-deb -x " + deb + " " + s.dir + "/root && echo ok"), "");
    const std::string dir = s.dir + "/root/usr/share/man/man8/";
    for (const char* page : {"quillgate.8.gz", "quillgate-doctor.8.gz", "quillgate-passwd.8.gz"}) {
        const std::string out = run("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l " + dir +
                                    page + " 2>&1 >/dev/null; echo ran");
        EXPECT_EQ(out, "ran\n") << page;
    }
    const std::string text = run("LC_ALL=C.UTF-8 MANWIDTH=80 man -E UTF-8 -l " + dir +
                                 "quillgate.8.gz 2>/dev/null");
    const std::string help = run(std::string(QUILLGATE_BIN) + " --help");
    ASSERT_NE(help.find("QUILLGATE_"), std::string::npos);
    for (size_t at = help.find("QUILLGATE_"); at != std::string::npos;
         at = help.find("QUILLGATE_", at + 1)) {
        const std::string setting = help.substr(at, help.find('=', at) - at + 1);
        EXPECT_NE(text.find(setting), std::string::npos) << setting << " in quillgate(8)";
    }
}

// dpkg installs the package into a root of its own (its maintainer scripts run outside it and
// take their paths under it, with no systemd there), upgrades it keeping an edited conffile
// and the uploads, removes it disabling the enabled instance and keeping the settings, and
// purges the settings and the served web root.
TEST(Install, PackageInstallsUpgradesAndPurgesInATestRoot) {
    if (!have("dpkg") || !have("systemd-sysusers")) GTEST_SKIP() << "dpkg or systemd is missing";
    if (geteuid() != 0) GTEST_SKIP() << "dpkg gives files to root: run as root";
    Scratch s;
    const std::string deb = makeDeb(s.dir + "/1911");
    const std::string next = makeDeb(s.dir + "/1912", "1912");
    ASSERT_FALSE(deb.empty());
    ASSERT_FALSE(next.empty());
    const std::string root = s.dir + "/root";
    ASSERT_EQ(system(("mkdir -p " + root + "/var/lib/dpkg/info " + root +
                      "/var/lib/dpkg/updates && touch " + root + "/var/lib/dpkg/status")
                         .c_str()),
              0);
    // The libraries it depends on are the host's, not the test root's.
    const std::string dpkg = "dpkg --root=" + root +
                             " --force-not-root --force-script-chrootless --force-depends"
                             " --force-confold --log=/dev/null ";
    const std::string status = "dpkg-query --root=" + root + " -W -f='${Version} ${Status}' quillgate";

    std::string out = run(dpkg + "-i " + deb + " 2>&1");
    ASSERT_NE(out.find("Setting up quillgate (1911)"), std::string::npos) << out;
    EXPECT_EQ(run(status), "1911 install ok installed");
    const std::string web = root + "/var/lib/quillgate/w";
    const std::string uid = run("awk -F: '$1 == \"quillgate\" {print $3}' " + root + "/etc/passwd");
    ASSERT_FALSE(uid.empty()) << "the service's user, in the test root's /etc/passwd";
    EXPECT_EQ(run("stat -c %u " + web + " " + web + "/upload"), uid + uid);
    EXPECT_EQ(run("readlink " + web + "/u"), "/usr/share/quillgate/w/u\n");
    EXPECT_NE(run("dpkg-query --root=" + root + " -W -f='${Conffiles}' quillgate")
                  .find(" /etc/quillgate/default.conf "),
              std::string::npos);

    const std::string conf = root + "/etc/quillgate/default.conf";
    const std::string edited = fileText(conf) + "QUILLGATE_LISTEN=127.0.0.1\n";
    std::ofstream(conf) << edited;
    std::ofstream(web + "/upload/note.txt") << "a note";
    const std::string wants = root + "/etc/systemd/system/multi-user.target.wants";
    ASSERT_EQ(system(("mkdir -p " + wants + " && ln -s /usr/lib/systemd/system/quillgate@.service " +
                      wants + "/quillgate@ttyUSB0.service")
                         .c_str()),
              0);

    out = run(dpkg + "-i " + next + " 2>&1");
    ASSERT_NE(out.find("Setting up quillgate (1912)"), std::string::npos) << out;
    EXPECT_EQ(run(status), "1912 install ok installed");
    EXPECT_EQ(fileText(conf), edited);
    EXPECT_EQ(fileText(web + "/upload/note.txt"), "a note");
    EXPECT_TRUE(exists(wants + "/quillgate@ttyUSB0.service")) << "an upgrade keeps it enabled";
    EXPECT_EQ(run("stat -c %u " + web), uid);

    out = run(dpkg + "-r quillgate 2>&1");
    EXPECT_EQ(run(status), "1912 deinstall ok config-files") << out;
    EXPECT_FALSE(exists(root + "/usr/bin/quillgate"));
    EXPECT_FALSE(exists(wants + "/quillgate@ttyUSB0.service")) << "disabled on removal";
    EXPECT_EQ(fileText(conf), edited);

    out = run(dpkg + "-P quillgate 2>&1");
    EXPECT_EQ(run(status), "") << out;
    EXPECT_FALSE(exists(conf));
    EXPECT_FALSE(exists(root + "/var/lib/quillgate"));
}
