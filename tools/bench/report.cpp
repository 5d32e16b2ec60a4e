// quor bench's progress line, summaries and output files.
#include "bench/report.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "errors.h"
#include "exit_status.h"
#include "latency_plot.h"
#include "print.h"

namespace quor_tool::bench {

namespace {

constexpr int64_t kProgressNs = 1000000000;

// ---- formatting ----
std::string duration_text(double ns) {
  char buf[32];
  if (ns < 1e3) {
    snprintf(buf, sizeof buf, "%.0f ns", ns);
  } else if (ns < 1e6) {
    snprintf(buf, sizeof buf, "%.1f us", ns / 1e3);
  } else if (ns < 1e9) {
    snprintf(buf, sizeof buf, "%.2f ms", ns / 1e6);
  } else {
    snprintf(buf, sizeof buf, "%.3f s", ns / 1e9);
  }
  return buf;
}

std::string bytes_rate_text(double per_s) {
  char buf[32];
  if (per_s < 1e3) {
    snprintf(buf, sizeof buf, "%.0f B/s", per_s);
  } else if (per_s < 1e6) {
    snprintf(buf, sizeof buf, "%.1f kB/s", per_s / 1e3);
  } else {
    snprintf(buf, sizeof buf, "%.1f MB/s", per_s / 1e6);
  }
  return buf;
}

// ---- JSON ----
std::string num(double v) {
  char buf[64];
  if (v == floor(v) && fabs(v) < 1e15) {
    snprintf(buf, sizeof buf, "%.0f", v);
  } else {
    snprintf(buf, sizeof buf, "%.3f", v);
  }
  return buf;
}

std::string latency_json(const Histogram &h) {
  std::string s = "{";
  for (const Percentile &p : kShown) {
    if (s.size() > 1) s += ',';
    s += std::string("\"") + p.name + "\":" + num(round(latency_figure(h, p) / 1e3 * 1000) / 1000);
  }
  return s + "}";
}

std::string settings_json(const Settings &s) {
  std::string j = "{\"address\":";
  append_json_string(j, s.address.text);
  j += ",\"model\":\"" + std::string(s.open_loop() ? "open" : "closed") + "\"";
  j += ",\"connections\":" + std::to_string(s.connections);
  j += ",\"requests\":" + (s.requests > 0 ? std::to_string(s.requests) : std::string("null"));
  j += ",\"duration_s\":" + (s.duration_s > 0 ? num(s.duration_s) : std::string("null"));
  j += ",\"warmup_s\":" + num(s.warmup_s);
  j += ",\"rate\":" + (s.open_loop() ? num(s.rate) : std::string("null"));
  j += ",\"timeout_ms\":" + std::to_string(s.timeout_ms);
  j += ",\"reconnect_every\":" + std::to_string(s.reconnect_every);
  j += ",\"cmd\":" + std::to_string(s.hdr.cmd) + ",\"src\":" + std::to_string(s.hdr.src) +
       ",\"dst\":" + std::to_string(s.hdr.dst) + ",\"dest\":" + std::to_string(s.hdr.dest) +
       ",\"flags\":" + std::to_string(s.hdr.flags);
  j += ",\"sizes\":[";
  for (size_t i = 0; i < s.payloads.size(); ++i)
    j += (i > 0 ? "," : "") + std::to_string(s.payloads[i].size());
  j += "],\"verify\":" + std::string(s.verify ? "true" : "false") + "}";
  return j;
}

std::string slo_json(const std::vector<Condition> &slo, const std::vector<Verdict> &verdicts) {
  bool all = true;
  std::string j = "{\"conditions\":[";
  for (size_t i = 0; i < slo.size(); ++i) {
    all &= verdicts[i].ok;
    j += i > 0 ? "," : "";
    j += "{\"condition\":";
    append_json_string(j, slo[i].text);
    double shown = slo[i].latency ? verdicts[i].value / 1e3 : verdicts[i].value;
    j += std::string(",") + (slo[i].latency ? "\"value_us\":" : "\"value\":") +
         num(round(shown * 1000) / 1000) + ",\"met\":" + (verdicts[i].ok ? "true" : "false") + "}";
  }
  return j + "],\"met\":" + (all ? "true" : "false") + "}";
}

void print_json_summary(const Run &run, const Outcome &o, const std::vector<Condition> &slo,
                        const std::vector<Verdict> &verdicts) {
  const Settings &s = run.settings;
  const Figures &f = run.figures;
  std::string j = "{\"version\":\"" QUOR_VERSION "\",\"settings\":" + settings_json(s);
  j += ",\"requests\":" + std::to_string(f.requests.load());
  j += ",\"answered\":" + std::to_string(f.answered.load());
  j += ",\"errors\":{";
  for (int k = 0; k < kKinds; ++k)
    j += std::string("\"") + kKindNames[k] + "\":" + std::to_string(f.errors[k].load()) + ",";
  j += "\"total\":" + std::to_string(f.error_total()) + "}";
  j += ",\"late\":" + std::to_string(f.late.load());
  j += ",\"duration_s\":" + num(round(o.seconds * 1e6) / 1e6);
  j += ",\"rate\":" + num(round(o.rate * 10) / 10);
  if (s.open_loop()) j += ",\"target_rate\":" + num(s.rate);
  j += ",\"bytes_per_s\":{\"sent\":" + num(round(o.sent_per_s)) +
       ",\"received\":" + num(round(o.received_per_s)) + "}";
  j += ",\"latency_us\":" + latency_json(f.latency);
  if (s.open_loop()) j += ",\"uncorrected_latency_us\":" + latency_json(f.uncorrected);
  j += ",\"connects\":{\"count\":" + std::to_string(f.connect.count()) + ",\"p50_us\":" +
       num(round(static_cast<double>(f.connect.value_at_percentile(50)) / 1e3 * 1000) / 1000) +
       ",\"max_us\":" + num(round(static_cast<double>(f.connect.max()) / 1e3 * 1000) / 1000) + "}";
  if (!slo.empty()) j += ",\"slo\":" + slo_json(slo, verdicts);
  j += "}\n";
  fputs(j.c_str(), stdout);
}

void print_latency_line(const char *label, const Histogram &h) {
  std::string line;
  for (const Percentile &p : kShown) {
    line += std::string(line.empty() ? "" : "  ") + p.label + " " + duration_text(latency_figure(h, p));
  }
  printf("%-11s %s\n", label, h.count() > 0 ? line.c_str() : "no replies");
}

void print_text_summary(const Run &run, const Outcome &o) {
  const Settings &s = run.settings;
  const Figures &f = run.figures;
  std::string sizes;
  for (size_t i = 0; i < s.payloads.size(); ++i)
    sizes += (i > 0 ? "," : "") + std::to_string(s.payloads[i].size());
  std::string model =
      s.open_loop() ? "open loop at " + num(s.rate) + " requests/s" : std::string("closed loop");
  printf("bench %s: %s, %d connection%s, payload %s B\n", s.address.text.c_str(), model.c_str(),
         s.connections, s.connections == 1 ? "" : "s", sizes.c_str());
  printf("requests    %llu sent, %llu answered, %llu errors\n",
         static_cast<unsigned long long>(f.requests.load()),
         static_cast<unsigned long long>(f.answered.load()),
         static_cast<unsigned long long>(f.error_total()));
  std::string kinds;
  for (int k = 0; k < kKinds; ++k) {
    kinds += std::string(k > 0 ? "  " : "") + kKindNames[k] + " " + std::to_string(f.errors[k].load());
  }
  printf("errors      %s\n", kinds.c_str());
  printf("rate        %.1f requests/s over %.3f s, %s sent, %s received\n", o.rate, o.seconds,
         bytes_rate_text(o.sent_per_s).c_str(), bytes_rate_text(o.received_per_s).c_str());
  print_latency_line("latency", f.latency);
  if (s.open_loop()) print_latency_line("uncorrected", f.uncorrected);
  printf("connects    %llu, p50 %s, max %s\n", static_cast<unsigned long long>(f.connect.count()),
         duration_text(static_cast<double>(f.connect.value_at_percentile(50))).c_str(),
         duration_text(static_cast<double>(f.connect.max())).c_str());
  if (f.late.load() > 0) {
    printf("late        %llu replies arrived after their request had timed out, or carried a stale id\n",
           static_cast<unsigned long long>(f.late.load()));
  }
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
  char line[256];
  snprintf(line, sizeof line, "%s%6.1f s %10llu requests %9.0f/s  p99 %s  %llu errors%s",
           terminal_ ? "\r" : "", elapsed, static_cast<unsigned long long>(f.requests.load()), rate,
           f.latency.count() > 0
               ? duration_text(static_cast<double>(f.latency.value_at_percentile(99))).c_str()
               : "-",
           static_cast<unsigned long long>(f.error_total()), terminal_ ? "\x1b[K" : "\n");
  ssize_t ignored = ::write(STDERR_FILENO, line, strlen(line));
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
    print_json_summary(run, o, slo, verdicts);
  } else {
    print_text_summary(run, o);
    for (size_t i = 0; i < slo.size(); ++i) {
      std::string shown =
          slo[i].latency ? duration_text(verdicts[i].value) : num(round(verdicts[i].value * 10) / 10);
      printf("slo         %s: %s, %s\n", slo[i].text.c_str(),
             verdicts[i].measured ? shown.c_str() : "no replies", verdicts[i].ok ? "met" : "MISSED");
    }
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
    fail(kExitFailure, "bench: cannot open %s file '%s': %s", file->option, file->path,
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
      status = kExitFailure;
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
      status = kExitFailure;
    }
  }
  return status;
}

}  // namespace quor_tool::bench
