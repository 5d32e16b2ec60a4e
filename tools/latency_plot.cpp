// Draws latency over the percentile as SVG, the percentile on a log scale of 1/(1-p).
#include "latency_plot.h"

#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "text.h"

namespace quor_tool {

namespace {

// Builds the whole SVG in memory, then writes it to the file in one go. The sample counts fix how
// far the percentile axis reaches and the largest value fixes the time axis; px and py then map
// both onto the frame set by these constants, for the grid and the curves alike.
constexpr double kWidth = 860;
constexpr double kHeight = 500;
constexpr double kLeft = 90;
constexpr double kRight = 830;
constexpr double kTop = 60;
constexpr double kBottom = 430;
// Gives 100 points per decade on each curve.
constexpr double kStep = 0.01;     // in decades of 1/(1-p)
constexpr double kMaxDecades = 6;  // up to 99.9999 %
constexpr const char *kColours[] = {"#1f6fb4", "#e8871e", "#2e9e44", "#8c8c8c"};

// A round axis limit at or above `ns`, and the unit it is labelled in.
struct Axis {
  // The limit is in the labelled unit, not in nanoseconds; scale is the number of nanoseconds in
  // that unit.
  double top;
  double scale;
  const char *unit;
};

Axis time_axis(double ns) {
  Axis a{1, 1, "ns"};
  if (ns >= 1e9) {
    a = {1, 1e9, "s"};
  } else if (ns >= 1e6) {
    a = {1, 1e6, "ms"};
  } else if (ns >= 1e3) {
    a = {1, 1e3, "us"};
  }
  // The floor keeps log10 away from zero.
  double v = std::max(ns / a.scale, 1e-9);
  double magnitude = pow(10.0, floor(log10(v)));
  // For 3,400,000 ns the value is 3.4 ms and the magnitude 1, so the first fit is 5 ms. The 10 at
  // the end ensures a fit, as the value is below ten times its magnitude.
  for (double m : {1.0, 2.0, 2.5, 5.0, 10.0}) {
    if (m * magnitude >= v) {
      a.top = m * magnitude;
      break;
    }
  }
  return a;
}

// Valid for 0 to 6 only; raising kMaxDecades needs more labels here.
const char *percentile_label(int decade) {
  static const char *kLabels[] = {"0%", "90%", "99%", "99.9%", "99.99%", "99.999%", "99.9999%"};
  return kLabels[decade];
}

}  // namespace

bool write_latency_plot(const std::string &path, const std::string &title,
                        const std::vector<PlotSeries> &series, std::string *why) {
  // The largest sample count sets the axis: 5000 samples give ceil(3.7) = 4 decades, which ends at
  // 99.99 %.
  uint64_t most = 0;
  uint64_t largest = 0;
  for (const PlotSeries &p : series) {
    most = std::max(most, p.histogram->count());
    largest = std::max(largest, p.histogram->max());
  }
  // The axis reaches as far into the tail as the samples say anything about.
  const double decades =
      std::clamp(ceil(log10(std::max<double>(static_cast<double>(most), 10))), 1.0, kMaxDecades);
  const Axis y = time_axis(static_cast<double>(std::max<uint64_t>(largest, 1)));
  auto px = [&](double d) { return kLeft + (kRight - kLeft) * d / decades; };
  // SVG's y grows downwards, so larger times are subtracted from the bottom edge.
  auto py = [&](double ns) { return kBottom - (kBottom - kTop) * (ns / y.scale) / y.top; };

  std::string svg;
  append_format(
      svg,
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      kWidth, kHeight, kWidth, kHeight);
  append_format(svg, "<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n");
  append_format(svg, "<text x=\"%.0f\" y=\"28\" font-size=\"16\">%s</text>\n", kLeft,
                xml_escape(title).c_str());
  for (int i = 0; i <= 5; ++i) {
    const double v = y.top * i / 5;
    const double at = py(v * y.scale);
    append_format(svg, "<line x1=\"%.0f\" y1=\"%.1f\" x2=\"%.0f\" y2=\"%.1f\" stroke=\"#dddddd\"/>\n", kLeft,
                  at, kRight, at);
    append_format(svg, "<text x=\"%.0f\" y=\"%.1f\" text-anchor=\"end\">%g %s</text>\n", kLeft - 6, at + 4, v,
                  y.unit);
  }
  for (int d = 0; d <= static_cast<int>(decades); ++d) {
    const double at = px(d);
    append_format(svg, "<line x1=\"%.1f\" y1=\"%.0f\" x2=\"%.1f\" y2=\"%.0f\" stroke=\"#dddddd\"/>\n", at,
                  kTop, at, kBottom);
    append_format(svg, "<text x=\"%.1f\" y=\"%.0f\" text-anchor=\"middle\">%s</text>\n", at, kBottom + 18,
                  percentile_label(d));
  }
  append_format(svg, "<text x=\"%.0f\" y=\"%.0f\" text-anchor=\"middle\">percentile</text>\n",
                (kLeft + kRight) / 2, kBottom + 40);
  append_format(
      svg, "<rect x=\"%.0f\" y=\"%.0f\" width=\"%.0f\" height=\"%.0f\" fill=\"none\" stroke=\"#888888\"/>\n",
      kLeft, kTop, kRight - kLeft, kBottom - kTop);

  for (size_t i = 0; i < series.size(); ++i) {
    const Histogram &h = *series[i].histogram;
    // Colours repeat from the fifth series on.
    const char *colour = kColours[i % (sizeof kColours / sizeof kColours[0])];
    append_format(svg, "<text x=\"%.0f\" y=\"%.0f\" fill=\"%s\">%s (%llu)</text>\n", kLeft + 10,
                  kTop + 18 + 16.0 * i, colour, xml_escape(series[i].label).c_str(),
                  static_cast<unsigned long long>(h.count()));
    // An empty series keeps its legend line, showing a count of 0, but gets no curve.
    if (h.count() == 0) continue;
    std::string points;
    // The half step absorbs the rounding that builds up in d, so the point at the right edge is
    // not lost.
    for (double d = 0; d <= decades + kStep / 2; d += kStep) {
      // Decade 1 is 90 % and decade 2 is 99 %; decade 0 asks for percentile 0, the smallest value.
      const double percentile = 100.0 * (1.0 - pow(10.0, -d));
      append_format(points, "%.1f,%.1f ", px(d), py(static_cast<double>(h.value_at_percentile(percentile))));
    }
    append_format(svg, "<polyline fill=\"none\" stroke=\"%s\" stroke-width=\"2\" points=\"", colour);
    svg += points + "\"/>\n";
  }
  svg += "</svg>\n";

  FILE *out = fopen(path.c_str(), "we");
  if (out == nullptr) {
    *why = strerror(errno);
    return false;
  }
  bool ok = fwrite(svg.data(), 1, svg.size(), out) == svg.size();
  // Saved at once because fclose may change errno.
  int err = errno;
  // Buffered data may reach the disk only here, so a failed close counts as a failed write; an
  // earlier fwrite error keeps its own message.
  if (fclose(out) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) *why = strerror(err);
  return ok;
}

}  // namespace quor_tool
