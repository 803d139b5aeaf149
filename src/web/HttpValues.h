#pragma once
// The board's named values for scripts and the console: GET "/values" (the last value of
// every field), "/values/history" (the fields kept) and "/values/history?from=F&field=N"
// (one field's last hour). 404 without a board description or for a field never seen.
#include "HttpResponse.h"
#include "description.h"

class ValuesEndpoint {
  public:
    explicit ValuesEndpoint(HttpResponder& out) : out(out) {}
    // Whether `target` is one of the values pages; if so, reads `query` (after '?', or
    // null) and sets `reply`: Ok, NotFound without a description, BadRequest for a query
    // that is not "from=ADDRESS&field=NAME" in either order.
    bool select(const char* target, const char* query, Reply& reply);
    // Answers the page selected (GET or HEAD).
    void answer();

  private:
    enum class Page : u8 { Last, Fields, History };
    HttpResponder& out;
    Page page = Page::Last;
    char from[ADDRESS_TEXT] = {};
    char field[FIELD_NAME_MAX + 1] = {};
};
