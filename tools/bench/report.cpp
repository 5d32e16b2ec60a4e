// quor bench's progress line, summaries and output files.
#include "bench/report.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "errors.h"
#include "exit_status.h"
#include "latency_plot.h"
#include "print.h"
#include "text.h"

namespace quor_tool::bench {

namespace {

constexpr int64_t kProgressNs = 1000000000;

// ---- formatting ----
std::string duration_text(double ns) {
  if (ns < 1e3) return format("%.0f ns", ns);
  if (ns < 1e6) return format("%.1f us", ns / 1e3);
  if (ns < 1e9) return format("%.2f ms", ns / 1e6);
  return format("%.3f s", ns / 1e9);
}

std::string bytes_rate_text(double per_s) {
  if (per_s < 1e3) return format("%.0f B/s", per_s);
  if (per_s < 1e6) return format("%.1f kB/s", per_s / 1e3);
  return format("%.1f MB/s", per_s / 1e6);
}

// The payload sizes in the order they are sent.
std::vector<std::string> size_list(const Settings &s) {
  std::vector<std::string> sizes;
  for (const Bytes &payload : s.payloads) sizes.push_back(std::to_string(payload.size()));
  return sizes;
}

// ---- JSON ----
// Nanoseconds as microseconds to the nanosecond.
double us(double ns) { return round(ns / 1e3 * 1000) / 1000; }

std::string latency_json(const Histogram &h) {
  JsonObject j;
  for (const Percentile &p : kShown) j.figure(p.name, us(latency_figure(h, p)));
  return j.str();
}

std::string settings_json(const Settings &s) {
  JsonObject j;
  j.text("address", s.address.text).text("model", s.open_loop() ? "open" : "closed");
  j.number("connections", static_cast<uint64_t>(s.connections));
  if (s.requests > 0) {
    j.number("requests", s.requests);
  } else {
    j.null("requests");
  }
  if (s.duration_s > 0) {
    j.figure("duration_s", s.duration_s);
  } else {
    j.null("duration_s");
  }
  j.figure("warmup_s", s.warmup_s);
  if (s.open_loop()) {
    j.figure("rate", s.rate);
  } else {
    j.null("rate");
  }
  j.number("timeout_ms", static_cast<uint64_t>(s.timeout_ms)).number("reconnect_every", s.reconnect_every);
  j.number("cmd", s.hdr.cmd).number("src", s.hdr.src).number("dst", s.hdr.dst);
  j.number("dest", s.hdr.dest).number("flags", s.hdr.flags);
  j.raw("sizes", json_array(size_list(s))).boolean("verify", s.verify);
  return j.str();
}

std::string slo_json(const std::vector<Condition> &slo, const std::vector<Verdict> &verdicts) {
  bool all = true;
  std::vector<std::string> conditions;
  for (size_t i = 0; i < slo.size(); ++i) {
    all &= verdicts[i].ok;
    JsonObject c;
    c.text("condition", slo[i].text);
    if (slo[i].latency) {
      c.figure("value_us", us(verdicts[i].value));
    } else {
      c.figure("value", round(verdicts[i].value * 1000) / 1000);
    }
    conditions.push_back(c.boolean("met", verdicts[i].ok).str());
  }
  return JsonObject().raw("conditions", json_array(conditions)).boolean("met", all).str();
}

std::string json_summary(const Run &run, const Outcome &o, const std::vector<Condition> &slo,
                         const std::vector<Verdict> &verdicts) {
  const Settings &s = run.settings;
  const Figures &f = run.figures;
  JsonObject errors;
  for (int k = 0; k < kKinds; ++k) errors.number(kKindNames[k], f.errors[k].load());
  errors.number("total", f.error_total());
  JsonObject j;
  j.text("version", QUOR_VERSION).raw("settings", settings_json(s));
  j.number("requests", f.requests.load()).number("answered", f.answered.load());
  j.raw("errors", errors.str()).number("late", f.late.load());
  j.figure("duration_s", round(o.seconds * 1e6) / 1e6).figure("rate", round(o.rate * 10) / 10);
  if (s.open_loop()) j.figure("target_rate", s.rate);
  j.raw("bytes_per_s",
        JsonObject().figure("sent", round(o.sent_per_s)).figure("received", round(o.received_per_s)).str());
  j.raw("latency_us", latency_json(f.latency));
  if (s.open_loop()) j.raw("uncorrected_latency_us", latency_json(f.uncorrected));
  j.raw("connects", JsonObject()
                        .number("count", f.connect.count())
                        .figure("p50_us", us(static_cast<double>(f.connect.value_at_percentile(50))))
                        .figure("max_us", us(static_cast<double>(f.connect.max())))
                        .str());
  if (!slo.empty()) j.raw("slo", slo_json(slo, verdicts));
  return j.str();
}

std::string latency_line(const char *label, const Histogram &h) {
  std::string line;
  for (const Percentile &p : kShown) {
    line += std::string(line.empty() ? "" : "  ") + p.label + " " + duration_text(latency_figure(h, p));
  }
  return format("%-11s %s\n", label, h.count() > 0 ? line.c_str() : "no replies");
}

std::string text_summary(const Run &run, const Outcome &o) {
  const Settings &s = run.settings;
  const Figures &f = run.figures;
  std::string sizes;
  for (const std::string &size : size_list(s)) sizes += (sizes.empty() ? "" : ",") + size;
  std::string model =
      s.open_loop() ? "open loop at " + figure_text(s.rate) + " requests/s" : std::string("closed loop");
  std::string t = format("bench %s: %s, %d connection%s, payload %s B\n", s.address.text.c_str(),
                         model.c_str(), s.connections, s.connections == 1 ? "" : "s", sizes.c_str());
  append_format(t, "requests    %llu sent, %llu answered, %llu errors\n",
                static_cast<unsigned long long>(f.requests.load()),
                static_cast<unsigned long long>(f.answered.load()),
                static_cast<unsigned long long>(f.error_total()));
  std::string kinds;
  for (int k = 0; k < kKinds; ++k) {
    kinds += std::string(k > 0 ? "  " : "") + kKindNames[k] + " " + std::to_string(f.errors[k].load());
  }
  append_format(t, "errors      %s\n", kinds.c_str());
  append_format(t, "rate        %.1f requests/s over %.3f s, %s sent, %s received\n", o.rate, o.seconds,
                bytes_rate_text(o.sent_per_s).c_str(), bytes_rate_text(o.received_per_s).c_str());
  t += latency_line("latency", f.latency);
  if (s.open_loop()) t += latency_line("uncorrected", f.uncorrected);
  append_format(t, "connects    %llu, p50 %s, max %s\n", static_cast<unsigned long long>(f.connect.count()),
                duration_text(static_cast<double>(f.connect.value_at_percentile(50))).c_str(),
                duration_text(static_cast<double>(f.connect.max())).c_str());
  if (f.late.load() > 0) {
    append_format(
        t, "late        %llu replies arrived after their request had timed out, or carried a stale id\n",
        static_cast<unsigned long long>(f.late.load()));
  }
  return t;
}

}  // namespace

// ---- progress ----
Progress::Progress(const Run &run, int setting)
    : run_(run), terminal_(isatty(STDERR_FILENO) == 1), shown_(setting == 1 || (setting < 0 && terminal_)) {}

void Progress::tick(int64_t now) {
  if (!shown_) return;
  if (next_ns_ == 0) {
    // The clock starts once the connections are made, after this was set up.
    last_ns_ = run_.start_ns;
    next_ns_ = run_.start_ns + kProgressNs;
  }
  if (now < next_ns_) return;
  next_ns_ += kProgressNs;
  printed_ = true;
  const Figures &f = run_.figures;
  const uint64_t answered = f.answered.load();
  const double elapsed = static_cast<double>(now - run_.start_ns) / 1e9;
  const double rate =
      static_cast<double>(answered - last_answered_) * 1e9 / static_cast<double>(now - last_ns_);
  last_answered_ = answered;
  last_ns_ = now;
  const std::string p99 =
      f.latency.count() > 0 ? duration_text(static_cast<double>(f.latency.value_at_percentile(99))) : "-";
  const std::string line =
      format("%s%6.1f s %10llu requests %9.0f/s  p99 %s  %llu errors%s", terminal_ ? "\r" : "", elapsed,
             static_cast<unsigned long long>(f.requests.load()), rate, p99.c_str(),
             static_cast<unsigned long long>(f.error_total()), terminal_ ? "\x1b[K" : "\n");
  ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
  (void)ignored;
}

void Progress::end() {
  if (printed_ && terminal_) {
    ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
  }
}

// ---- summaries ----
Outcome outcome(const Run &run, int64_t finished_ns) {
  Outcome o;
  const Figures &f = run.figures;
  int64_t end = std::max(f.last_reply_ns.load(), run.settings.open_loop() ? run.schedule_end_ns : 0);
  if (end <= run.measure_ns) end = finished_ns;
  o.seconds = static_cast<double>(end - run.measure_ns) / 1e9;
  if (o.seconds > 0) {
    o.rate = static_cast<double>(f.answered.load()) / o.seconds;
    o.sent_per_s = static_cast<double>(f.bytes_sent.load()) / o.seconds;
    o.received_per_s = static_cast<double>(f.bytes_received.load()) / o.seconds;
  }
  return o;
}

void print_summary(const Run &run, const Outcome &o, const std::vector<Condition> &slo,
                   const std::vector<Verdict> &verdicts) {
  if (g_output.json) {
    write_stdout((json_summary(run, o, slo, verdicts) + "\n").c_str());
  } else {
    std::string t = text_summary(run, o);
    for (size_t i = 0; i < slo.size(); ++i) {
      std::string shown =
          slo[i].latency ? duration_text(verdicts[i].value) : figure_text(round(verdicts[i].value * 10) / 10);
      append_format(t, "slo         %s: %s, %s\n", slo[i].text.c_str(),
                    verdicts[i].measured ? shown.c_str() : "no replies", verdicts[i].ok ? "met" : "MISSED");
    }
    write_stdout(t.c_str());
  }
  fflush(stdout);
}

// ---- output files ----
OutputFiles::~OutputFiles() {
  for (File *file : {&histogram_, &plot_}) {
    if (file->fd >= 0) close(file->fd);
  }
}

// Opened without truncating: a file that was there before keeps its contents
// until the run has something to put in it.
bool OutputFiles::open_file(File &file) {
  file.fd = open(file.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (file.fd >= 0) {
    file.created = true;
    return true;
  }
  if (errno == EEXIST) file.fd = open(file.path, O_WRONLY | O_CLOEXEC);
  return file.fd >= 0;
}

void OutputFiles::prepare() {
  histogram_.path = s_.histogram_path;
  plot_.path = s_.plot_path;
  for (File *file : {&histogram_, &plot_}) {
    if (file->path == nullptr || open_file(*file)) continue;
    const int err = errno;
    discard();
    fail(kExitOutput, "bench: cannot open %s file '%s': %s", file->option, file->path,
         errno_text(err).c_str());
  }
}

void OutputFiles::discard() {
  for (File *file : {&histogram_, &plot_}) {
    if (file->fd < 0) continue;
    close(file->fd);
    file->fd = -1;
    if (file->created) unlink(file->path);
  }
}

int OutputFiles::write(const Run &run) {
  int status = kExitOk;
  if (histogram_.fd >= 0) {
    FILE *out = ftruncate(histogram_.fd, 0) == 0 ? fdopen(histogram_.fd, "w") : nullptr;
    bool ok = out != nullptr && run.figures.latency.write_hgrm(out, 1e6);
    int err = errno;
    if (out != nullptr) {
      if (fclose(out) != 0 && ok) ok = false, err = errno;
    } else {
      close(histogram_.fd);
    }
    histogram_.fd = -1;
    if (!ok) {
      error("bench: cannot write --histogram file '%s': %s", histogram_.path, errno_text(err).c_str());
      status = kExitOutput;
    }
  }
  if (plot_.fd >= 0) {
    close(plot_.fd);
    plot_.fd = -1;
    const bool open = s_.open_loop();
    std::vector<PlotSeries> series = {
        {open ? "latency (from the time due)" : "latency", &run.figures.latency}};
    if (open)
      series.push_back(
          {"uncorrected (as a tester waiting for each reply sees it)", &run.figures.uncorrected});
    std::string why;
    if (!write_latency_plot(plot_.path, "quor bench " + s_.address.text, series, &why)) {
      error("bench: cannot write --plot file '%s': %s", plot_.path, why.c_str());
      status = kExitOutput;
    }
  }
  return status;
}

}  // namespace quor_tool::bench
