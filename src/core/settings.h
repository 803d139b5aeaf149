#pragma once
// Reading settings from the environment: the shapes every setting shares, once.
#include <cstddef>
#include <initializer_list>

#include "commalist.h"

// The index in `choices` of the value of the environment variable `name`; 0 when it is unset
// or empty. -1, after a line "NAME must be SPELLED, not \"VALUE\"", for any other value.
int settingChoice(const char* name, std::initializer_list<const char*> choices,
                  const char* spelled);

// Says that the item of the list setting `setting` at `item` (`n` bytes) is not `what` (a
// noun with an example), or is one past the `most` the list may hold. Returns false, for
// eachListed's callback to return.
bool badListItem(const char* setting, const char* item, size_t n, const char* what, int most);
