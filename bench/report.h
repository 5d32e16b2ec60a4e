// What a run leaves: the table on standard output and in latest.txt, the
// figures in latest.json, the picture in latest.svg (all in --out).
#ifndef QUOR_BENCH_REPORT_H
#define QUOR_BENCH_REPORT_H

#include <string>
#include <vector>

#include "bench.h"
#include "goals.h"
#include "machine.h"
#include "steady_allocations.h"

namespace bench {

void report(const Bench &bench, const std::vector<AllocRow> &allocations);

// report_json.cpp: summary figures per case, the allocations, the goals, and
// the micro benchmarks' own JSON (Options::micro_json) as it came.
std::string report_json(const Bench &bench, const Machine &machine, const std::vector<AllocRow> &allocations,
                        const std::vector<Goal> &goals);

}  // namespace bench

#endif  // QUOR_BENCH_REPORT_H
