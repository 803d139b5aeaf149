// quillgate-passwd NAME ROLE: adds a login to the gateway's users file, the one that
// QUILLGATE_USERS names (without it, the line goes to standard output). The password is read
// from the terminal without echo, twice, or as one line from standard input when that is no
// terminal; only its yescrypt hash is written.
#include <crypt.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
const char kUsage[] =
    "usage: quillgate-passwd NAME ROLE\n"
    "  adds NAME with ROLE (view or control) to the users file QUILLGATE_USERS names, or\n"
    "  prints the line when it is unset; the password is asked for without echo\n";

// Reads one line into `buf` without its line end; false at the end of input.
bool readLine(char* buf, size_t room) {
    if (fgets(buf, static_cast<int>(room), stdin) == nullptr) return false;
    buf[strcspn(buf, "\r\n")] = 0;
    return true;
}

// Reads the password: from a terminal without echo and twice, else one line of stdin.
bool readPassword(char* buf, size_t room) {
    if (!isatty(STDIN_FILENO)) return readLine(buf, room);
    termios old;
    tcgetattr(STDIN_FILENO, &old);
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    char again[256];
    fputs("password: ", stderr);
    bool ok = readLine(buf, room);
    fputs("\nagain: ", stderr);
    ok = ok && readLine(again, sizeof again);
    fputs("\n", stderr);
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    if (ok && strcmp(buf, again) != 0) {
        fputs("quillgate-passwd: the two passwords differ\n", stderr);
        ok = false;
    }
    explicit_bzero(again, sizeof again);
    return ok;
}

bool validName(const char* name) {
    if (name[0] == 0 || strlen(name) >= 64) return false;
    for (const char* p = name; *p != 0; ++p)
        if (*p == ':' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) return false;
    return true;
}

// Whether the users file at `path` already has a line for `name`.
bool named(const char* path, const char* name) {
    FILE* f = fopen(path, "re");
    if (f == nullptr) return false;
    char line[512];
    const size_t n = strlen(name);
    bool found = false;
    while (!found && fgets(line, sizeof line, f) != nullptr)
        found = strncmp(line, name, n) == 0 && line[n] == ':';
    fclose(f);
    return found;
}
}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3) {
        fputs(kUsage, stderr);
        return 2;
    }
    const char* name = argv[1];
    const char* role = argv[2];
    if (!validName(name) || (strcmp(role, "view") != 0 && strcmp(role, "control") != 0)) {
        fputs(
            "quillgate-passwd: NAME must be 1 to 63 bytes without ':' or control bytes, and"
            " ROLE view or control\n",
            stderr);
        return 2;
    }
    const char* path = getenv("QUILLGATE_USERS");
    if (path != nullptr && path[0] == 0) path = nullptr;
    if (path != nullptr && named(path, name)) {
        fprintf(stderr, "quillgate-passwd: %s already has %s: edit or remove that line first\n",
                path, name);
        return 1;
    }
    char password[256];
    if (!readPassword(password, sizeof password) || password[0] == 0) {
        fputs("quillgate-passwd: no password given\n", stderr);
        return 1;
    }
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    crypt_data data;
    memset(&data, 0, sizeof data);
    const char* hash = crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) != nullptr
                           ? crypt_rn(password, salt, &data, sizeof data)
                           : nullptr;
    explicit_bzero(password, sizeof password);
    if (hash == nullptr || hash[0] == '*') {
        fputs("quillgate-passwd: the password could not be hashed\n", stderr);
        return 1;
    }
    if (path == nullptr) {
        printf("%s:%s:%s\n", name, hash, role);
        return 0;
    }
    // Only its owner may read it: the hashes are worth guessing at.
    const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    FILE* f = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (f == nullptr || fprintf(f, "%s:%s:%s\n", name, hash, role) < 0 || fclose(f) != 0) {
        fprintf(stderr, "quillgate-passwd: %s: %s\n", path, strerror(errno));
        return 1;
    }
    fprintf(stderr, "%s added to %s as %s; send the gateway SIGHUP to read it again\n", name, path,
            role);
    return 0;
}
