// The monitor's figures for scrapers: the /metrics HTTP endpoint and the file
// rewritten for a textfile collector, both served by a thread of their own.
#ifndef QUOR_TOOL_METRICS_EXPORTER_H
#define QUOR_TOOL_METRICS_EXPORTER_H

#include <getopt.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "metrics/model.h"
#include "schema/catalog.h"
#include "stop_pipe.h"

namespace quor_tool::metrics {

struct ExportSettings {
  const char *listen = nullptr;  // --metrics ADDR
  std::string file;              // --metrics-file FILE
  int interval_ms = 5000;        // how often FILE is rewritten
  Settings model;
  std::shared_ptr<schema::Catalog> catalog;  // --schema: commands labelled by name
  bool wanted() const { return listen != nullptr || !file.empty(); }
};

// The monitor's options for the figures, and their parser: true when `opt`
// was one of them (a bad value exits 2).
extern const std::vector<struct option> kMonitorOptions;
bool monitor_option(ExportSettings &settings, int opt, const char *arg);

// Nanoseconds on the monotonic clock the live feed uses.
int64_t monotonic_ns();

class Exporter {
 public:
  explicit Exporter(ExportSettings settings);
  ~Exporter();
  Exporter(const Exporter &) = delete;
  Exporter &operator=(const Exporter &) = delete;

  // Writes --metrics-file once, binds --metrics and starts the thread; the
  // exit status after an error line (8: the file, 1: the socket), else 0.
  int start();
  Model &model() { return model_; }
  // Ends the thread after a last rewrite of the file; false when the file
  // could not be written.
  bool stop();

 private:
  struct Scraper;
  void run();
  void accept_scrapers(std::vector<Scraper> &scrapers);
  // Reads from or writes to a scraper; true when it is done with.
  bool serve(Scraper &s);
  void rewrite_file();

  ExportSettings settings_;
  Model model_;
  int listen_fd_ = -1;
  Address bound_;
  StopPipe stop_;
  std::thread thread_;
  bool file_ok_ = true;  // the last rewrite succeeded; a failure after one is said
};

}  // namespace quor_tool::metrics

#endif  // QUOR_TOOL_METRICS_EXPORTER_H
