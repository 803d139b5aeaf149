#pragma once
// Settings that hold comma-separated lists, such as QUILLGATE_ORIGINS and QUILLGATE_HOSTS.
#include <cstddef>
#include <cstring>

// Calls `take(item, length)` for each non-empty item of the comma-separated `list`, the
// blanks and tabs around it cut (the item is not terminated). Stops at the first call that
// returns false, and returns false then; true when every item was taken.
template <typename Take>
bool eachListed(const char* list, Take take) {
    for (const char* p = list; *p != 0;) {
        while (*p == ' ' || *p == '\t') ++p;
        size_t n = strcspn(p, ",");
        const char* next = p[n] == ',' ? p + n + 1 : p + n;
        while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\t')) --n;
        if (n > 0 && !take(p, n)) return false;
        p = next;
    }
    return true;
}
