// Reporting a replay: the lines per finding (text or JSON), the summary, the
// JUnit report, and the run written as a new capture for --update.
#ifndef QUOR_TOOL_REPLAY_REPORT_H
#define QUOR_TOOL_REPLAY_REPORT_H

#include <string>
#include <vector>

#include "address.h"
#include "capture/capture_reader.h"
#include "replay/findings.h"

namespace quor_tool::replay {

// One finding as a text line; with `details`, the field diffs and the payload's hex diff.
std::string finding_text(const Finding &f, bool details);
// One finding as a JSON object on one line.
std::string finding_json(const Finding &f);
// Every finding as --json and --quiet ask, then the summary (counts and latencies).
void print_findings(const Capture &capture, const std::vector<Finding> &findings, const Rules &rules);
// The masks and fields --learn-noise found, as lines (none under --json).
void print_noise(const Rules &rules, size_t masks_before, size_t field_masks_before, uint64_t runs);
// The findings as a JUnit XML report at `path`; false with errno on failure.
bool write_junit(const std::string &path, const std::string &capture, const std::vector<Finding> &findings,
                 double seconds);
// Whether `path` can be written (created, or the file there replaced); false with `why`.
bool can_write_file(const std::string &path, std::string *why);
// Whether `dir` can take a new raw capture: new, or an empty directory; one that
// holds conn-N files of another capture is refused, as the monitor refuses it.
bool can_write_update_directory(const std::string &dir, std::string *why);
// The run as raw files, one per direction, as monitor --capture writes them.
bool write_update_directory(const std::string &dir, const RunResult &run, std::string *why);
// The run as pcapng, each connection a TCP flow.
bool write_update_pcapng(const std::string &path, const Address &to, const RunResult &run, std::string *why);

}  // namespace quor_tool::replay

#endif  // QUOR_TOOL_REPLAY_REPORT_H
