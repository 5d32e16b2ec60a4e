// Measures libquor against the raw socket floor and against ZeroMQ and nng in one
// run: every case keeps its connection for the whole run, and the passes visit
// the cases round-robin, so slow drift of a shared machine falls on all of them.
// Absolute times move from run to run; the ratios between cases are the result.
//
// The rows are built in cases*.cpp (cases.h says how to add one), run by
// Bench (bench.cpp) and reported by report*.cpp.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "bench.h"
#include "cases.h"
#include "report.h"
#include "steady_allocations.h"

namespace {

constexpr int kRunLimitSeconds = 540;

void usage() {
  fprintf(stderr,
          "usage: quor_compare [--passes N] [--quick] [--out DIR] [--micro FILE]\n"
          "  --passes N   round-robin passes (default 8)\n"
          "  --quick      2 passes with a tenth of the operations: a smoke run\n"
          "  --out DIR    where latest.txt, latest.json and latest.svg go (bench/results)\n"
          "  --micro FILE Google Benchmark JSON to embed in latest.json\n");
}

}  // namespace

int main(int argc, char **argv) {
  bench::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--passes" && i + 1 < argc) {
      options.passes = std::max(1, atoi(argv[++i]));
    } else if (a == "--quick") {
      options.passes = 2;
      options.scale = 0.1;
    } else if (a == "--out" && i + 1 < argc) {
      options.out_dir = argv[++i];
    } else if (a == "--micro" && i + 1 < argc) {
      options.micro_json = argv[++i];
    } else {
      usage();
      return a == "--help" ? 0 : 2;
    }
  }
  // Peers that close during teardown must not end the run; libquor guards its
  // own writes, the raw floor's writes are guarded here.
  signal(SIGPIPE, SIG_IGN);
  // Whatever hangs, the run ends.
  alarm(kRunLimitSeconds);

  bench::Bench comparison(options);
  bench::add_cases(comparison);
  comparison.run();
  bench::report(comparison, bench::count_steady_allocations(comparison));
  return 0;
}
