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
    conn->httpMethod = data[0] & 1 ? Method::Post : Method::Get;
    char target[1001];
    memcpy(target, data + 1, size - 1);
    target[size - 1] = 0;
    if (conn->resolveTarget(target) != Reply::Ok) return 0;
    char resolved[PATH_MAX];
    if (conn->httpMethod == Method::Post) {
        // An accepted upload names a plain file in a folder under the root, never below /u/.
        const std::string fdPath = "/proc/self/fd/" + std::to_string(conn->uploadDir);
        const ssize_t n = readlink(fdPath.c_str(), resolved, sizeof resolved - 1);
        if (conn->uploadDir < 0 || n <= 0) abort();
        const std::string file = std::string(resolved, size_t(n)) + "/" + conn->uploadName;
        if (file.compare(0, root.size(), root) != 0) abort();
        if (file.compare(0, root.size() + 2, root + "u/") == 0) abort();
        if (strchr(conn->uploadName, '/') != nullptr || conn->uploadName[0] == 0) abort();
        conn->abortUpload();
        return 0;
    }
    if (conn->fh < 0 || realpath(conn->fn, resolved) == nullptr) abort();
    if (std::string(resolved).compare(0, root.size(), root) != 0) abort();
    close(conn->fh);
    conn->fh = -1;
    return 0;
}
