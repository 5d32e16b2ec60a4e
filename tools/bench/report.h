// What quor bench reports: the progress line, the text and JSON summaries with the
// --slo verdicts, and the --histogram and --plot files.
#ifndef QUOR_TOOL_BENCH_REPORT_H
#define QUOR_TOOL_BENCH_REPORT_H

#include <stdint.h>
#include <stdio.h>

#include <vector>

#include "bench/load.h"
#include "bench/slo.h"

namespace quor_tool::bench {

// The progress line on standard error, once a second while the load runs.
class Progress {
 public:
  // Shown when `setting` is 1, or when it is -1 and standard error is a terminal.
  Progress(const Run &run, int setting);
  void tick(int64_t now);
  // Ends a terminal's line that the progress kept rewriting.
  void end();

 private:
  const Run &run_;
  bool terminal_;
  bool shown_;
  bool printed_ = false;
  uint64_t last_answered_ = 0;
  int64_t last_ns_ = 0;
  int64_t next_ns_ = 0;
};

// The measured window's figures, the run having ended at `finished_ns`.
Outcome outcome(const Run &run, int64_t finished_ns);

// The summary on standard output, text or JSON, with a verdict for each condition.
void print_summary(const Run &run, const Outcome &o, const std::vector<Condition> &slo,
                   const std::vector<Verdict> &verdicts);

// The --histogram and --plot files. They are made before the run, so that a path
// that cannot be written is refused before it, and written after it.
class OutputFiles {
 public:
  explicit OutputFiles(const Settings &s) : s_(s) {}
  ~OutputFiles();
  OutputFiles(const OutputFiles &) = delete;
  OutputFiles &operator=(const OutputFiles &) = delete;
  // Exits 1 naming the file that cannot be opened.
  void prepare();
  // After a run that did not happen: removes the files prepare() created.
  void discard();
  // kExitOk, or kExitFailure after a line naming the file that could not be written.
  int write(const Run &run);

 private:
  struct File {
    const char *option;
    const char *path = nullptr;
    int fd = -1;
    bool created = false;
  };
  bool open_file(File &file);

  const Settings &s_;
  File histogram_{"--histogram"};
  File plot_{"--plot"};
};

}  // namespace quor_tool::bench

#endif  // QUOR_TOOL_BENCH_REPORT_H
