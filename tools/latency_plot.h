// An SVG picture of latency distributions: latency over the percentile, the
// percentile axis stretched towards 100 % as HdrHistogram plots are.
#ifndef QUOR_TOOL_LATENCY_PLOT_H
#define QUOR_TOOL_LATENCY_PLOT_H

#include <string>
#include <vector>

#include "histogram.h"

namespace quor_tool {

struct PlotSeries {
  std::string label;
  const Histogram *histogram;  // values in nanoseconds
};

// Writes the picture to `path`; false with `why` set when the file cannot be written.
bool write_latency_plot(const std::string &path, const std::string &title,
                        const std::vector<PlotSeries> &series, std::string *why);

}  // namespace quor_tool

#endif  // QUOR_TOOL_LATENCY_PLOT_H
