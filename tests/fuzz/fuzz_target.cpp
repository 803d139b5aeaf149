// Target resolution of file requests: whatever the target, a file it opens lies under the
// web root.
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
    conn->httpMethod = data[0] & 1 ? HTTP_METHOD_POST : HTTP_METHOD_GET;
    char target[1001];
    memcpy(target, data + 1, size - 1);
    target[size - 1] = 0;
    if (conn->resolveTarget(target) != HTTP_ERROR_200_OK) return 0;
    char resolved[PATH_MAX];
    if (conn->fh < 0 || realpath(conn->fn, resolved) == nullptr) abort();
    if (std::string(resolved).compare(0, root.size(), root) != 0) abort();
    close(conn->fh);
    conn->fh = -1;
    return 0;
}
