// Draws the comparison as one SVG: a violin per case on a logarithmic time axis,
// with its median and 99th percentile marked, and the rates as bars.
#include "picture.h"
#include "stats.h"

#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

namespace bench {
namespace {

// Lengths are in SVG user units. Labels end at 300, the plot spans 310 to 840, and the value texts
// start at 850, which leaves them 190 units up to the right edge.
constexpr double kWidth = 1040;
constexpr double kLabelRight = 300;
constexpr double kPlotLeft = 310;
constexpr double kPlotRight = 840;
constexpr double kSectionHeight = 20;
constexpr double kRowHeight = 26;
// A violin is at most 22 units high in a row of 26, so neighbouring shapes stay 4 units apart.
constexpr double kViolinHalf = 11;
constexpr int kBins = 180;

const char *colour(const std::string &family) {
  static const std::map<std::string, const char *> colours = {
      {"floor", "#8c8c8c"}, {"quor", "#1f6fb4"}, {"zmq", "#e8871e"}, {"nng", "#2e9e44"}};
  auto it = colours.find(family);
  return it == colours.end() ? "#555555" : it->second;
}

// Covers the characters that matter in element text. Quotes pass through unchanged, so the result
// belongs between tags and not inside an attribute value.
std::string escape(const std::string &s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// Chooses the unit and the decimals by size, to keep the text short: 850 gives "850 ns", 4,300
// gives "4.3 us", 43,000 gives "43 us" and 2,340,000 gives "2.34 ms".
std::string time_text(double ns) {
  char buf[32];
  if (ns < 1e3)
    snprintf(buf, sizeof buf, "%.0f ns", ns);
  else if (ns < 1e4)
    snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  else if (ns < 1e6)
    snprintf(buf, sizeof buf, "%.0f us", ns / 1e3);
  else if (ns < 1e7)
    snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  else
    snprintf(buf, sizeof buf, "%.1f ms", ns / 1e6);
  return buf;
}

// Grid values are 1, 2 or 5 times a power of ten, and %g prints those without trailing zeros, such
// as "200 ns" or "5 us".
std::string axis_text(double ns) {
  char buf[32];
  if (ns < 1e3)
    snprintf(buf, sizeof buf, "%g ns", ns);
  else if (ns < 1e6)
    snprintf(buf, sizeof buf, "%g us", ns / 1e3);
  else if (ns < 1e9)
    snprintf(buf, sizeof buf, "%g ms", ns / 1e6);
  else
    snprintf(buf, sizeof buf, "%g s", ns / 1e9);
  return buf;
}

// The table's nearest-rank percentile, of samples in the order they were taken.
double quantile(std::vector<double> samples, double q) {
  // The samples were passed by value, so sorting leaves the caller's order untouched, at the price
  // of a copy and a sort per call.
  std::sort(samples.begin(), samples.end());
  return percentile(samples, q);
}

// Draws one panel from *y downwards and moves *y past it, so the next block needs no knowledge of
// its height. The time axis is fixed first because grid and rows both depend on it. The grid is
// written before the rows since SVG paints in document order and the shapes must lie on top.
void panel(std::ostringstream &svg, const Panel &p, double *y) {
  // The axis spans whole decades around every row's middle 99.8 %.
  double lo = 1e18, hi = 0;
  for (const Series &s : p.rows) {
    if (s.samples.empty()) continue;
    lo = std::min(lo, quantile(s.samples, 0.001));
    hi = std::max(hi, quantile(s.samples, 0.999));
  }
  // hi is still 0 when no row has samples; an axis from 1 us to 1 ms then stands in, as the
  // starting values give no usable range.
  if (hi <= 0) {
    lo = 1e3;
    hi = 1e6;
  }
  const double d0 = std::floor(std::log10(lo));
  // Samples between 4,200 and 95,000 ns give exponents 3 and 5, an axis from 1 us to 100 us. At
  // least one decade is kept, because x_of divides by d1 - d0, which would be 0 if every value
  // were exactly 1,000.
  const double d1 = std::max(d0 + 1, std::ceil(std::log10(hi)));
  auto x_of = [&](double ns) {
    // On an axis from exponent 3 to 5, 10,000 ns gives (4 - 3) / 2 = 0.5 and lands at 310 + 0.5 *
    // 530 = 575. Values beyond the axis are drawn at its edge.
    double f = (std::log10(std::max(ns, 1.0)) - d0) / (d1 - d0);
    return kPlotLeft + std::clamp(f, 0.0, 1.0) * (kPlotRight - kPlotLeft);
  };

  svg << "<text x=\"20\" y=\"" << *y + 16 << "\" class=\"panel\">" << escape(p.title) << "</text>\n";
  *y += 28;
  const double top = *y;
  // Each row's middle, with room for a heading wherever a section starts.
  std::vector<double> mids;
  std::vector<bool> heads;
  double at = top;
  for (size_t r = 0; r < p.rows.size(); ++r) {
    // Only the row directly above is compared, so the rows of a section must be adjacent or its
    // heading appears again. With top at 100, a first row that has a heading gets its middle at
    // 133 and the next row starts at 146.
    bool head = r == 0 || p.rows[r].section != p.rows[r - 1].section;
    if (head && !p.rows[r].section.empty()) at += kSectionHeight;
    heads.push_back(head && !p.rows[r].section.empty());
    mids.push_back(at + kRowHeight / 2);
    at += kRowHeight;
  }
  const double bottom = at;

  // Grid: decades solid, 2 and 5 dotted; minor labels only where there is room.
  const double decade_width = (kPlotRight - kPlotLeft) / (d1 - d0);
  for (double d = d0; d <= d1 + 1e-9; d += 1) {
    for (double m : {1.0, 2.0, 5.0}) {
      double v = m * std::pow(10, d);
      // Beyond the closing decade line, 2 and 5 times its value would lie off the axis. The small
      // tolerance lets the closing line itself through despite rounding in log10.
      if (std::log10(v) > d1 + 1e-9) break;
      double x = x_of(v);
      svg << "<line x1=\"" << x << "\" y1=\"" << top << "\" x2=\"" << x << "\" y2=\"" << bottom
          << "\" class=\"" << (m == 1.0 ? "grid" : "minor") << "\"/>\n";
      // Two decades are 265 units wide each and get their minor labels; four decades are 132.5
      // each, so only the powers of ten are labelled.
      if (m == 1.0 || decade_width > 150)
        svg << "<text x=\"" << x << "\" y=\"" << bottom + 14 << "\" class=\"axis\">" << axis_text(v)
            << "</text>\n";
    }
  }

  for (size_t r = 0; r < p.rows.size(); ++r) {
    const Series &s = p.rows[r];
    const double mid = mids[r];
    if (heads[r])
      svg << "<text x=\"" << kLabelRight << "\" y=\"" << mid - kRowHeight / 2 - 5 << "\" class=\"section\">"
          << escape(s.section) << "</text>\n";
    if (r % 2 == 1)
      svg << "<rect x=\"" << 10 << "\" y=\"" << mid - kRowHeight / 2 << "\" width=\"" << kWidth - 20
          << "\" height=\"" << kRowHeight << "\" class=\"band\"/>\n";
    svg << "<text x=\"" << kLabelRight << "\" y=\"" << mid + 4 << "\" class=\"label\" fill=\""
        << colour(s.family) << "\">" << escape(s.label) << "</text>\n";
    // A row without samples keeps its label and its place, because the positions were laid out for
    // every row beforehand.
    if (s.samples.empty()) {
      svg << "<text x=\"" << kPlotLeft + 6 << "\" y=\"" << mid + 4 << "\" class=\"note\">"
          << escape(s.note.empty() ? "no samples" : s.note) << "</text>\n";
      continue;
    }
    // Density over log-time bins, smoothed, scaled to the row's own peak.
    std::vector<double> bins(kBins, 0.0);
    for (double v : s.samples) {
      double f = (std::log10(std::max(v, 1.0)) - d0) / (d1 - d0);
      // A value at the right edge gives f = 1 and index 180, one past the end; the clamp moves it,
      // and anything outside the axis, into the nearest end bin.
      int b = std::clamp(static_cast<int>(f * kBins), 0, kBins - 1);
      bins[static_cast<size_t>(b)] += 1;
    }
    std::vector<double> smooth(kBins, 0.0);
    // The width is counted in bins. Sparse samples leave gaps between filled bins, and the wider
    // kernel bridges them.
    const double sigma = s.samples.size() < 100 ? 2.5 : 1.5;
    for (int i = 0; i < kBins; ++i)
      for (int k = -8; k <= 8; ++k) {
        int j = i + k;
        if (j < 0 || j >= kBins) continue;
        // The weights are not normalised, since the heights are later divided by the peak. Eight
        // bins to each side cover more than three sigma even for the wider kernel.
        smooth[static_cast<size_t>(i)] +=
            bins[static_cast<size_t>(j)] * std::exp(-0.5 * k * k / (sigma * sigma));
      }
    // Never 0 here: there is at least one sample, and its own bin counts it with weight 1, so the
    // divisions by peak are valid.
    double peak = *std::max_element(smooth.begin(), smooth.end());
    std::ostringstream upper, lower;
    bool started = false;
    int first = kBins, last = -1;
    // Cuts the tails below 1 % of the peak. Low bins between first and last stay in, so a
    // distribution with two humps remains one closed outline. The peak bin passes the test itself,
    // so first never exceeds last.
    for (int i = 0; i < kBins; ++i)
      if (smooth[static_cast<size_t>(i)] > peak * 0.01) {
        first = std::min(first, i);
        last = std::max(last, i);
      }
    for (int i = first; i <= last; ++i) {
      double x = kPlotLeft + (i + 0.5) / kBins * (kPlotRight - kPlotLeft);
      double h = kViolinHalf * smooth[static_cast<size_t>(i)] / peak;
      upper << (started ? " L" : "M") << x << "," << mid - h;
      started = true;
    }
    // Runs from right to left so that the lower edge continues from the end of the upper one; the
    // closing Z then joins it to the starting point.
    for (int i = last; i >= first; --i) {
      double x = kPlotLeft + (i + 0.5) / kBins * (kPlotRight - kPlotLeft);
      double h = kViolinHalf * smooth[static_cast<size_t>(i)] / peak;
      lower << " L" << x << "," << mid + h;
    }
    svg << "<path d=\"" << upper.str() << lower.str() << " Z\" fill=\"" << colour(s.family)
        << "\" fill-opacity=\"0.45\" stroke=\"" << colour(s.family) << "\" stroke-width=\"1\"/>\n";
    // Taken from the samples and not from the smoothed bins, so the marks are exact whatever the
    // shape looks like.
    double p50 = quantile(s.samples, 0.5), p99 = quantile(s.samples, 0.99);
    svg << "<line x1=\"" << x_of(p50) << "\" y1=\"" << mid - kViolinHalf - 1 << "\" x2=\"" << x_of(p50)
        << "\" y2=\"" << mid + kViolinHalf + 1 << "\" class=\"p50\"/>\n";
    svg << "<line x1=\"" << x_of(p99) << "\" y1=\"" << mid - 5 << "\" x2=\"" << x_of(p99) << "\" y2=\""
        << mid + 5 << "\" class=\"p99\"/>\n";
    svg << "<text x=\"" << kPlotRight + 10 << "\" y=\"" << mid + 4
        << "\" class=\"value\"><tspan font-weight=\"bold\">" << time_text(p50) << "</tspan>  p99 "
        << time_text(p99) << "</text>\n";
  }
  *y = bottom + 34;
}

// Draws the bars group by group, in the order the group names first appear, each group on a linear
// scale of its own. Unlike the sections of a panel, the bars of a group need not be adjacent in
// the input.
void bar_groups(std::ostringstream &svg, const std::vector<Bar> &bars, double *y) {
  std::vector<std::string> groups;
  for (const Bar &b : bars)
    if (std::find(groups.begin(), groups.end(), b.group) == groups.end()) groups.push_back(b.group);
  for (const std::string &g : groups) {
    // Cannot stay empty, because the group name was taken from one of the bars, so front() below
    // is valid.
    std::vector<const Bar *> rows;
    for (const Bar &b : bars)
      if (b.group == g) rows.push_back(&b);
    svg << "<text x=\"20\" y=\"" << *y + 16 << "\" class=\"panel\">" << escape(g) << "</text>\n";
    *y += 26;
    // Thread rows start with their count: the dashed outline is that many times one thread's rate.
    const double base = rows.front()->value;
    double top_value = 0;
    std::vector<double> ideal;
    for (const Bar *b : rows) {
      // atoi gives 0 for a label that does not start with a number, and such a row gets no
      // outline. If the first bar is 50,000 per second, a label starting with 8 has its ideal at
      // 400,000. This relies on the one-thread bar coming first in its group.
      int n = atoi(b->label.c_str());
      ideal.push_back(n > 0 ? base * n : 0);
      // Including the ideal in the scale keeps the outline inside the plot: 300,000 reached out of
      // an ideal 400,000 draws a bar of 397.5 of the 530 units.
      top_value = std::max({top_value, b->value, ideal.back()});
    }
    for (size_t i = 0; i < rows.size(); ++i) {
      const Bar &b = *rows[i];
      const double mid = *y + 11;
      double w = top_value > 0 ? b.value / top_value * (kPlotRight - kPlotLeft) : 0;
      svg << "<text x=\"" << kLabelRight << "\" y=\"" << mid + 4 << "\" class=\"label\" fill=\""
          << colour(b.family) << "\">" << escape(b.label) << "</text>\n";
      // The first bar is the baseline and gets no outline. A positive ideal also means that
      // top_value is positive, so the division below needs no test.
      if (ideal[i] > 0 && i > 0) {
        double wi = ideal[i] / top_value * (kPlotRight - kPlotLeft);
        svg << "<rect x=\"" << kPlotLeft << "\" y=\"" << mid - 8 << "\" width=\"" << wi
            << "\" height=\"16\" class=\"ideal\"/>\n";
      }
      svg << "<rect x=\"" << kPlotLeft << "\" y=\"" << mid - 8 << "\" width=\"" << w
          << "\" height=\"16\" fill=\"" << colour(b.family) << "\" fill-opacity=\"0.8\"/>\n";
      char text[64];
      if (b.value >= 1e6)
        snprintf(text, sizeof text, "%.2f M/s", b.value / 1e6);
      else
        snprintf(text, sizeof text, "%.1f k/s", b.value / 1e3);
      char rel[32] = "";
      if (i > 0 && base > 0) snprintf(rel, sizeof rel, "  %.2fx", b.value / base);
      svg << "<text x=\"" << kPlotRight + 10 << "\" y=\"" << mid + 4
          << "\" class=\"value\"><tspan font-weight=\"bold\">" << text << "</tspan>" << rel << "</text>\n";
      *y += 24;
    }
    *y += 20;
  }
}

}  // namespace

// The body goes to a stream of its own, because the opening tag needs the total height, which is
// known only after panels and bars have advanced y. Drawing starts at 78 to stay clear of the
// title and the legend.
std::string render_svg(const std::string &title, const std::vector<Panel> &panels,
                       const std::vector<Bar> &bars) {
  std::ostringstream body;
  double y = 78;
  for (const Panel &p : panels) panel(body, p, &y);
  bar_groups(body, bars, &y);

  std::ostringstream svg;
  svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << y + 10
      << "\" viewBox=\"0 0 " << kWidth << " " << y + 10
      << "\" font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\">\n";
  svg << "<style>\n"
         " .title{font-size:17px;font-weight:bold;fill:#222}\n"
         " .panel{font-size:14px;font-weight:bold;fill:#333}\n"
         " .label{font-size:12px;text-anchor:end}\n"
         " .section{font-size:11px;font-weight:bold;fill:#666;text-anchor:end;letter-spacing:0.5px}\n"
         " .value{font-size:11px;fill:#333}\n"
         " .note{font-size:11px;fill:#999;font-style:italic}\n"
         " .axis{font-size:10px;fill:#777;text-anchor:middle}\n"
         " .grid{stroke:#d0d0d0;stroke-width:1}\n"
         " .minor{stroke:#e6e6e6;stroke-width:1;stroke-dasharray:2,3}\n"
         " .band{fill:#f6f7f9}\n"
         " .p50{stroke:#111;stroke-width:2.2}\n"
         " .p99{stroke:#111;stroke-width:1}\n"
         " .ideal{fill:none;stroke:#1f6fb4;stroke-width:1;stroke-dasharray:4,3}\n"
         "</style>\n";
  svg << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg << "<text x=\"20\" y=\"28\" class=\"title\">" << escape(title) << "</text>\n";
  // Legend.
  double lx = 20;
  for (auto [family, name] : {std::pair{"floor", "raw sockets (floor)"}, std::pair{"quor", "libquor"},
                              std::pair{"zmq", "ZeroMQ"}, std::pair{"nng", "nng"}}) {
    svg << "<rect x=\"" << lx << "\" y=\"44\" width=\"12\" height=\"12\" fill=\"" << colour(family)
        << "\" fill-opacity=\"0.8\"/><text x=\"" << lx + 17 << "\" y=\"54\" class=\"value\">" << name
        << "</text>\n";
    // Text cannot be measured here, so the step is estimated as 7 units per character plus 40 for
    // the swatch and the gap: "libquor" advances 89 units.
    lx += 40 + 7.0 * static_cast<double>(std::string(name).size());
  }
  svg << "<line x1=\"" << lx + 10 << "\" y1=\"43\" x2=\"" << lx + 10
      << "\" y2=\"57\" class=\"p50\"/><text x=\"" << lx + 16 << "\" y=\"54\" class=\"value\">median</text>\n";
  svg << "<line x1=\"" << lx + 80 << "\" y1=\"45\" x2=\"" << lx + 80
      << "\" y2=\"55\" class=\"p99\"/><text x=\"" << lx + 86
      << "\" y=\"54\" class=\"value\">99th percentile   (shape: distribution of all samples, log "
         "time)</text>\n";
  svg << body.str();
  svg << "</svg>\n";
  return svg.str();
}

}  // namespace bench
