// A recorded capture fed into the figures, event by event in the capture's order,
// as the monitor would have fed them live.
#ifndef QUOR_TOOL_METRICS_CAPTURE_FEED_H
#define QUOR_TOOL_METRICS_CAPTURE_FEED_H

#include <map>

#include "capture/capture_reader.h"
#include "metrics/model.h"

namespace quor_tool::metrics {

// Every connection of `capture` opened, its messages, problems and bytes, and
// closed (at its end, or at the end of the capture). Times are the capture's;
// `clients` are the client credentials by connection number, where known.
void feed_capture(const Capture &capture, Model &model, const std::map<int, Credentials> &clients = {});

}  // namespace quor_tool::metrics

#endif  // QUOR_TOOL_METRICS_CAPTURE_FEED_H
