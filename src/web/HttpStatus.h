#pragma once
// The figures endpoints "/status" and "/metrics".
#include "Access.h"
#include "HttpResponse.h"

// Answers GET or HEAD "/status" (as JSON, telling `role`) or, when `metrics`, "/metrics"
// (Prometheus' text format 0.0.4) on `out`: the gateway's own figures and those of every
// registered provider (figures.h), composed on the stack and answered whole.
void answerFigures(HttpResponder& out, Role role, bool metrics);
