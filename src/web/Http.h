#pragma once
// HTTP/1.1 connection slot: the request reader, the responder it derives from, and one object
// per endpoint kind, all living in the slot, which dispatches each request to its handler.
#include "HttpBoard.h"
#include "HttpFiles.h"
#include "HttpRequest.h"
#include "HttpResponse.h"
#include "HttpTypes.h"
#include "HttpValues.h"
#include "HttpWebSocket.h"
#include "Slot.h"
#include "boardrecords.h"
#include "types.h"
#include "bufqueue.h"

class Http : public HttpResponder {
  public:
    Http();
    ~Http() override;
    // Creates the ten connections and the listener on `port` of `address` (null: every IPv4
    // address) once; later calls do nothing. False when the listener cannot start (see
    // TcpListen::start).
    static bool initHttp(u16 port, const char* address = nullptr);
    // Returns the request state to its start, then ends the connection.
    void closeSession() override;
    // Any thread, after the logins were reloaded: a WebSocket whose login no longer holds
    // the role it opened with (its user gone, given another hash, or demoted) is asked to
    // end; its own thread then closes it with status 1008.
    void recheckLogin();

  protected:
    // Reads requests out of inBuf in place, answers them, and leaves an unfinished line or
    // body at the front of inBuf for the next call.
    void process() override;
    // While a request head is unfinished, the time left of its MAX_HEAD_MS; -1 otherwise.
    int readDeadlineMs() override;
    // The head was not whole in time: "408 Request Timeout", and the connection ends.
    void readDeadlinePassed() override;
    // A WebSocket whose login was revoked: closed with status 1008.
    bool endAsked() override;
    // An HTTP connection that answered a request and holds nothing of the next one.
    bool betweenRequests() override;
    // A live-view subscriber whose socket still holds bytes for it: its answers to pings may
    // wait behind them.
    bool silenceExcused() override;

    HttpRequest request{*this};
    FileEndpoint files{*this};
    BoardEndpoint board{*this};
    WebSocketSession webSocket{*this};
    ValuesEndpoint values{*this};

  private:
    friend class HttpRequest;
    friend class FileEndpoint;
    friend class BoardEndpoint;
    friend class WebSocketSession;

    // The request line's target and its query (after '?', or null), once its method and
    // version were read: chooses the handler (figures, values, board endpoint or files) and
    // the reply code.
    void route(char* target, const char* query);
    // Runs the request's handler and answer once its head is complete. Returns false when
    // more input is needed, true when the next request may be parsed.
    bool dispatch();
    // The head was refused with `refused`: nothing of the request is done. False when the
    // connection ended for it.
    bool refuse(Reply refused);
    bool runHandler();
};

extern Http* httpSessions[MAX_SESSION_NUM];
extern TcpListen* httpListen;
