/*
 * Checks a setting from the environment and prints one line when it cannot be used; the return
 * value tells the caller.
 */
#include "settings.h"

#include <cstdlib>
#include <cstring>

#include "console.h"

int settingChoice(const char* name, std::initializer_list<const char*> choices,
                  const char* spelled) {
    const char* value = getenv(name);
    // Unset and empty share index 0 with the first choice, so the default belongs first.
    if (value == nullptr || value[0] == 0) return 0;
    int i = 0;
    for (const char* c : choices) {
        if (strcmp(value, c) == 0) return i;
        ++i;
    }
    consoleSettingError("%s must be %s, not \"%s\"", name, spelled, value);
    return -1;
}

bool badListItem(const char* setting, const char* item, size_t n, const char* what, int most) {
    // The precision `n` bounds the print, so `item` needs no terminating null.
    consoleSettingError("%s: \"%.*s\" is not %s (at most %d of them)", setting,
                        static_cast<int>(n), item, what, most);
    return false;
}
