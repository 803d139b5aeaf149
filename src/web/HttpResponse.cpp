// Response framing: status line and the two header fields, the patched length placeholder,
// default answers (no body for HEAD), chunks, and raw writes straight to the socket. Relies
// on Slot's output queue and corking.
#include "HttpResponse.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "stats.h"

bool HttpResponder::writeRaw(const u8* data, size_t len, useconds_t pauseUs) {
    while (len > 0) {
        const ssize_t n = sendSome(data, len);
        if (n < 0) return false;
        if (n == 0) {
            usleep(pauseUs);
            continue;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void HttpResponder::makeStartResponse(Reply response) {
    const u8 i = replyIndex(response);
    if (i < STATS_REPLY_CODES) count(stats.replies[i]);
    holdOutput();  // released when the response is complete
    tcpReply(HTTP11);
    tcpReply(responses[i]);
    tcpReply("\r\n");
}

void HttpResponder::startBody(Reply reply, long long length) {
    makeStartResponse(reply);
    char lengthLine[40];
    if (length < 0) {
        snprintf(lengthLine, sizeof lengthLine, "Transfer-Encoding: chunked\r\n");
    } else if (length <= MAX_LENGTH_FIELD) {
        snprintf(lengthLine, sizeof lengthLine, "Content-Length: 000000\r\n");
    } else {
        // Too long for the placeholder: announce the exact length at once.
        snprintf(lengthLine, sizeof lengthLine, "Content-Length: %lld\r\n", length);
    }
    char block[192];
    const int n = snprintf(block, sizeof block, "Content-type: %s%s\r\n%s%s\r\n",
                           contentTypes[static_cast<u8>(contentType)],
                           contentType <= ContentType::TextHtml ? "; charset=utf-8" : "",
                           askLogin && reply == Reply::Unauthorized
                               ? "WWW-Authenticate: Basic realm=\"quillgate\"\r\n"
                               : "",
                           lengthLine);
    tcpReplyBinary(block, static_cast<u32>(n));
    contentLengthPosition = outLen;
    if (length <= MAX_LENGTH_FIELD) markLength(length);
}

void HttpResponder::markLength(long long len) {
    if (len < 0 || len > MAX_LENGTH_FIELD || contentLengthPosition < 24) return;
    u8* digit = outBuf + contentLengthPosition - 5;
    for (int i = 0; i < 6; ++i, --digit) {
        if (i > 0 && len == 0) {
            *digit = ' ';
            continue;
        }
        *digit = static_cast<u8>('0' + len % 10);
        len /= 10;
    }
}

void HttpResponder::endBody() {
    markLength(outLen - contentLengthPosition);
    releaseOutput();
}

void HttpResponder::makeResponse(Reply response, const char* body) {
    startBody(response, static_cast<long long>(strlen(body)));
    // A HEAD answer is the head a GET would get: a body would be read as the next answer.
    if (!headOnly) tcpReply(body);
    releaseOutput();
}

void HttpResponder::makeDefaultResponse(Reply response) {
    makeResponse(response, responses[replyIndex(response)]);
}

void HttpResponder::sendChunk(const char* t) {
    if (t == nullptr) return;
    char head[16];
    const int n = snprintf(head, sizeof head, "%X\r\n", static_cast<unsigned>(strlen(t)));
    doSend();  // the chunk is queued as one piece
    queueMore(head, static_cast<u32>(n));
    queueMore(t, static_cast<u32>(strlen(t)));
    queueMore("\r\n", 2);
}

void HttpResponder::sendChunk(const char* t, u32 len) {
    if (len == 0) return;
    char head[16];
    snprintf(head, sizeof head, "%X\r\n", len);
    tcpReply(head);
    tcpReplyBinary(t, len);
    tcpReply("\r\n");
}
