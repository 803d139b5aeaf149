// Target resolution of file requests: whatever the target, a file it opens lies under the
// web root, and an upload it accepts writes under the root but never below /u/.
#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzInit();
    static FuzzConnection* conn = new FuzzConnection();
    static const std::string root = [] {
        char r[PATH_MAX];
        return std::string(realpath(fuzzRoot().c_str(), r)) + "/";
    }();
    if (size == 0 || size > 1000) return -1;
    conn->request.method = data[0] & 1 ? Method::Post : Method::Get;
    char target[1001];
    memcpy(target, data + 1, size - 1);
    target[size - 1] = 0;
    if (conn->files.resolveTarget(target) != Reply::Ok) return 0;
    char resolved[PATH_MAX];
    if (conn->request.method == Method::Post) {
        // An accepted upload names a plain file in a folder under the root, never below /u/.
        const std::string fdPath = "/proc/self/fd/" + std::to_string(conn->files.uploadDir);
        const ssize_t n = readlink(fdPath.c_str(), resolved, sizeof resolved - 1);
        if (conn->files.uploadDir < 0 || n <= 0) abort();
        const std::string file = std::string(resolved, size_t(n)) + "/" + conn->files.uploadName;
        if (file.compare(0, root.size(), root) != 0) abort();
        if (file.compare(0, root.size() + 2, root + "u/") == 0) abort();
        if (strchr(conn->files.uploadName, '/') != nullptr || conn->files.uploadName[0] == 0)
            abort();
        conn->files.abortUpload();
        return 0;
    }
    if (conn->files.fh < 0 || realpath(conn->files.fn, resolved) == nullptr) abort();
    if (std::string(resolved).compare(0, root.size(), root) != 0) abort();
    close(conn->files.fh);
    conn->files.fh = -1;
    return 0;
}
