// "/status" and "/metrics": the same figures as one JSON object and in Prometheus' text
// format. Each subsystem's part comes from the provider it registered (figures.h); this page
// writes only the gateway's own figures around them: the version, the uptime, the asking
// login and the HTTP answers.
#include "HttpStatus.h"

#include <time.h>

#include <cstdlib>
#include <cstring>

#include "Http.h"
#include "figures.h"
#include "stats.h"
#include "version.h"

namespace {
static_assert(replyIndex(Reply::Unauthorized) < STATS_REPLY_CODES, "every reply code is counted");

// The answers by HTTP status into `answers` (1000 entries); only the codes in `responses`
// move.
void readAnswers(unsigned long long* answers) {
    memset(answers, 0, 1000 * sizeof *answers);
    for (int i = 0; responses[i] != nullptr && i < STATS_REPLY_CODES; ++i)
        answers[atoi(responses[i]) % 1000] += figure(stats.replies[i]);
    answers[101] += figure(stats.upgrades);
}

long long uptime() { return static_cast<long long>(time(nullptr)) - stats.startedAt; }

// `role`: the asking request's login, so that a page can offer only what it may do.
void json(Role role, FigureText& t) {
    t.add("{\"version\":%d,\"uptime_s\":%lld,\"role\":\"%s\",", N_CURRENT_VERSION, uptime(),
          role == ROLE_CONTROL ? "control" : "view");
    writeFiguresJson(t);
    unsigned long long answers[1000];
    readAnswers(answers);
    t.add("\"http\":{");
    const char* comma = "";
    for (int code = 100; code < 1000; ++code) {
        if (answers[code] == 0) continue;
        t.add("%s\"%d\":%llu", comma, code, answers[code]);
        comma = ",";
    }
    t.add("}}\n");
}

void prometheus(FigureText& t) {
    metricHead(t, "info", "gauge", "The gateway's version.");
    t.add("quillgate_info{version=\"%d\"} 1\n", N_CURRENT_VERSION);
    metricValue(t, "uptime_seconds", "gauge", "Seconds since start.", uptime());
    writeFiguresPrometheus(t);
    unsigned long long answers[1000];
    readAnswers(answers);
    metricHead(t, "http_responses_total", "counter", "HTTP answers by status code.");
    for (int code = 100; code < 1000; ++code) {
        if (answers[code] != 0 || code == 200)
            t.add("quillgate_http_responses_total{code=\"%d\"} %llu\n", code, answers[code]);
    }
}
}  // namespace

void answerFigures(HttpResponder& out, Role role, bool metrics) {
    FigureText t;
    if (metrics) {
        prometheus(t);
    } else {
        json(role, t);
    }
    t.buf[t.len] = 0;
    out.contentType = metrics ? ContentType::Metrics : ContentType::Json;
    out.makeResponse(Reply::Ok, t.buf);
}
