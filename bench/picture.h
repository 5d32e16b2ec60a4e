// An SVG picture of the comparison: latency distributions per case, and rates as bars.
#ifndef QUOR_BENCH_PICTURE_H
#define QUOR_BENCH_PICTURE_H

#include <string>
#include <vector>

namespace bench {

// One row of a latency panel; `family` picks the colour (floor, quor, zmq, nng).
struct Series {
  std::string section;  // rows of one section are drawn under its heading
  std::string label;
  std::string family;
  std::string note;             // shown instead of a distribution, e.g. "unavailable"
  std::vector<double> samples;  // nanoseconds
};

struct Panel {
  std::string title;
  std::vector<Series> rows;
};

struct Bar {
  std::string group;
  std::string label;
  std::string family;
  double value = 0;  // per second
};

std::string render_svg(const std::string &title, const std::vector<Panel> &panels,
                       const std::vector<Bar> &bars);

}  // namespace bench

#endif  // QUOR_BENCH_PICTURE_H
