#pragma once
// The responder: an HTTP connection's output side, on the slot's output queue and corking.
#include <sys/types.h>

#include "HttpTypes.h"
#include "Slot.h"

class HttpResponder : public Slot {
  public:
    // Response framing. The header block carries a six-digit length placeholder that is
    // patched while the block is still the last piece queued.
    // Status line of `response`, counted in stats.replies; the output stays held until the
    // response is complete.
    void makeStartResponse(Reply response);
    // Status line and header block; a negative `length` announces a chunked body.
    void startBody(Reply reply, long long length);
    // Writes `len` into the placeholder of the block just queued; negative changes nothing.
    void markLength(long long len);
    // Patches the length of a body queued right behind the header block and sends it all.
    void endBody();
    // A whole answer with the text `body`; a HEAD answer carries its head alone.
    void makeResponse(Reply response, const char* body);
    // Answers with the status text of `response` as the whole body.
    void makeDefaultResponse(Reply response);
    // One chunk holding the text `t`; an empty text is the last chunk, null sends nothing.
    void sendChunk(const char* t);
    // One chunk of `len` raw bytes; 0 sends nothing.
    void sendChunk(const char* t, u32 len);
    // Writes `len` bytes straight to the socket; a write of 0 is retried after `pauseUs`.
    // False after a failed or timed-out send (the connection is then marked lost).
    bool writeRaw(const u8* data, size_t len, useconds_t pauseUs);

    ContentType contentType = ContentType::TextPlain;  // of the answer's body
    bool headOnly = false;  // the request is a HEAD: its answers carry no body
    bool askLogin = false;  // a 401 answer carries WWW-Authenticate

  protected:
    u16 contentLengthPosition = 0;  // end of the header block holding the length placeholder
};
