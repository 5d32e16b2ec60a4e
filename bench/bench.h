// The comparison's cases and the run that visits them. A case is a row of the
// table: an id, the group it is printed under, and one operation (or batch)
// that appends its samples. The files cases_*.cpp add them (see cases.h).
#ifndef QUOR_BENCH_BENCH_H
#define QUOR_BENCH_BENCH_H

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixtures.h"
#include "sockets.h"
#include "stats.h"

namespace bench {

enum class Kind { kLatency, kRate };

struct Case {
  std::string id;
  std::string group;
  std::string label;
  std::string family;  // floor, quor, zmq, nng: the colour in the picture
  std::string ref;     // the case this one's ratio is taken against
  Kind kind = Kind::kLatency;
  int per_pass = 0;                                 // operations (latency) or batches (rate) per pass
  std::function<bool(std::vector<double> *)> once;  // one operation or batch, appends samples
  std::vector<double> samples;                      // ns per operation, or operations per second
  std::string unavailable;
  std::string failed;
};

struct Options {
  int passes = 8;
  double scale = 1.0;  // operations per pass
  std::string out_dir = "bench/results";
  std::string micro_json;
};

class Bench {
 public:
  explicit Bench(const Options &options) : options_(options) {}

  const Options &options() const { return options_; }
  Scratch &scratch() { return scratch_; }

  // `n` operations per pass at full scale, scaled down by --quick, at least 1.
  int per_pass(int n) const;

  // Keeps a fixture alive until the run ends and hands back the pointer the
  // case's operation uses.
  template <typename F>
  F *own(std::unique_ptr<F> fixture) {
    F *p = fixture.get();
    fixtures_.push_back(std::move(fixture));
    return p;
  }

  // A case with no operation yet: set `unavailable` (a peer that is not
  // there) or `kind` and `once` yourself.
  Case &add(std::string id, std::string group, std::string label, std::string family, std::string ref, int n);
  // A latency case: `op` runs `n` times a pass, each run one sample of its duration.
  void add_latency(std::string id, std::string group, std::string label, std::string family, std::string ref,
                   int n, std::function<bool()> op);
  // A rate case: `batch` runs `n` times a pass and appends operations per second.
  void add_rate(std::string id, std::string group, std::string label, std::string family, std::string ref,
                int n, std::function<bool(std::vector<double> *)> batch);

  // One untimed visit of each case, then the passes round-robin.
  void run();

  const std::vector<Case> &cases() const { return cases_; }
  const Case *find(const std::string &id) const;
  const Stats &stats(const std::string &id) const;
  // 0 for a case that has no samples (unavailable, failed or unknown).
  double p50_of(const std::string &id) const;
  double p99_of(const std::string &id) const;
  double elapsed_s() const { return elapsed_s_; }

  // Frames and buffers the cases share; one case runs at a time.
  const std::vector<unsigned char> small_frame = make_frame(kSmall);
  const std::vector<unsigned char> large_frame = make_frame(kLarge);
  const std::vector<unsigned char> payload = std::vector<unsigned char>(kLarge - kHeader, 0xA5);
  std::vector<unsigned char> in = std::vector<unsigned char>(kLarge);

 private:
  void group_cases();

  Options options_;
  Scratch scratch_;  // outlives the fixtures, whose sockets lie in it
  std::vector<std::unique_ptr<Fixture>> fixtures_;
  std::vector<Case> cases_;
  std::map<std::string, Stats> stats_;
  double elapsed_s_ = 0;
};

}  // namespace bench

#endif  // QUOR_BENCH_BENCH_H
