// bench --schema: the requests of a described command, built from JSON lines.
#ifndef QUOR_TOOL_BENCH_DESCRIBED_H
#define QUOR_TOOL_BENCH_DESCRIBED_H

#include <string>
#include <vector>

#include "message.h"
#include "schema/model.h"

namespace quor_tool::bench {

// Files of JSON lines larger than this are refused unread past it.
inline constexpr size_t kMaxJsonLinesFile = 64u << 20;

// The request payloads of `command` from the file at `path` (standard input for
// "-"), one JSON value a line, blank lines left aside; with no file, the one
// request the layout's defaults make. A line that is no JSON or does not fit is
// one error line with the file, the line number and the field, and exit 2.
std::vector<Bytes> described_payloads_or_exit(const schema::Command &command, const char *path);

}  // namespace quor_tool::bench

#endif  // QUOR_TOOL_BENCH_DESCRIBED_H
