// The screen and the summary line of quor top.
#include "top/screen.h"

#include <time.h>

#include "text.h"

namespace quor_tool::top {

namespace {

// Turns successive metrics snapshots into a full terminal screen or a one-line summary. Each
// refresh starts with update(), which keeps the snapshot, derives request rates from the change
// since the one before and sorts the rows; screen() and summary() then only read that state. Both
// sort copies of the rows, so drawing never disturbs what the next update builds on.
const char *sort_name(metrics::SortBy by) {
  switch (by) {
    case metrics::SortBy::kCount: return "count";
    case metrics::SortBy::kRate: return "rate";
    case metrics::SortBy::kP50: return "p50";
    case metrics::SortBy::kP99: return "p99";
    case metrics::SortBy::kErrors: return "errors";
  }
  return "";
}

std::string clock_text() {
  const time_t t = time(nullptr);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[16];
  strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

uint64_t problems_total(const metrics::Snapshot &s) {
  uint64_t n = 0;
  for (const auto &side : s.problems)
    for (uint64_t v : side) n += v;
  return n;
}

// Each line cut to the terminal's width, so that none wraps and moves the rest.
std::string clip(const std::string &text, int columns) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The escape sequence erases the rest of the row, so a short line leaves nothing of a longer
    // one drawn there before.
    out += text.substr(start, std::min<size_t>(end - start, static_cast<size_t>(columns))) + "\033[K\n";
    start = end + 1;
  }
  return out;
}

}  // namespace

void View::update(const metrics::Snapshot &s, double seconds) {
  now_ = s;
  interval_s_ = seconds;
  rows_ = metrics::command_rows(s, 0, true, metrics::SortBy::kCount);
  // Saved before the total is rebuilt, because summary() needs the difference between the two.
  last_total_ = total_;
  total_ = 0;
  std::map<std::string, uint64_t> requests;
  for (metrics::CommandRow &r : rows_) {
    total_ += r.requests;
    // A command not in the previous snapshot counts from 0: 30 requests over 2 seconds give 15/s.
    // Testing count() first keeps operator[] from inserting an entry.
    const uint64_t before = last_requests_.count(r.cmd) ? last_requests_[r.cmd] : 0;
    r.rate = seconds > 0 ? static_cast<double>(r.requests - before) / seconds : 0;
    requests[r.cmd] = r.requests;
  }
  // Replaced, not merged: a command absent from this snapshot is forgotten and counts from 0 if it
  // returns.
  last_requests_ = std::move(requests);
  metrics::sort_rows(rows_, sort_);
}

std::string View::screen(int rows, int columns) const {
  std::vector<metrics::CommandRow> shown = rows_;
  // set_sort() may have been called since the last update, so the order is renewed here and a new
  // key shows without fresh figures.
  metrics::sort_rows(shown, sort_);
  // Title, totals, a blank line, two headings, the key line and a blank between the tables.
  const int room = std::max(2, rows - 8);
  // Connections get at most a third of the room and commands the rest: 24 rows leave 16, so up to
  // 5 connections and 11 commands. At the minimum room of 2 the third rounds to 0 and only
  // commands show.
  const size_t conn_rows = std::min<size_t>(now_.connections.size(), static_cast<size_t>(room / 3));
  if (shown.size() > static_cast<size_t>(room) - conn_rows)
    shown.resize(static_cast<size_t>(room) - conn_rows);
  std::string text = format("quor top  %s  sorted by %s  %s%s%s\n", clock_text().c_str(), sort_name(sort_),
                            source_.c_str(), note_.empty() ? "" : "  ", note_.c_str());
  append_format(
      text,
      "connections %llu open, %llu in all (%llu accepted, %llu refused)  bytes c->s %llu s->c %llu"
      "  protocol errors %llu\n\n",
      static_cast<unsigned long long>(now_.connections_open),
      static_cast<unsigned long long>(now_.connections_total),
      static_cast<unsigned long long>(now_.acceptances), static_cast<unsigned long long>(now_.refusals),
      static_cast<unsigned long long>(now_.bytes[0]), static_cast<unsigned long long>(now_.bytes[1]),
      static_cast<unsigned long long>(problems_total(now_)));
  text += metrics::command_table(shown);
  // Without connection rows the blank line and the heading are dropped too.
  if (conn_rows > 0)
    text += "\n" + metrics::connection_table(metrics::busiest(now_, conn_rows),
                                             static_cast<double>(now_.last_ns) / 1e9);
  text += "keys: r rate  c count  5 p50  9 p99  e errors  q quit\n";
  // Draws from the top left over the old screen, then erases everything below, so rows of a table
  // that has shrunk do not linger.
  return "\033[H" + clip(text, columns) + "\033[J";
}

std::string View::summary() const {
  uint64_t errors = 0, answered = 0;
  for (const metrics::CommandRow &r : rows_) {
    errors += r.errors();
    answered += r.answers[metrics::kReply] + r.answers[metrics::kOk] + r.answers[metrics::kErrorNotice];
  }
  // The request count is the running total, while the rate covers the last interval only: 130
  // after 100, over 2 seconds, prints 130 (15.0/s).
  std::string line =
      format("%s requests %llu (%.1f/s) answered %llu errors %llu protocol %llu conns %llu open",
             clock_text().c_str(), static_cast<unsigned long long>(total_),
             interval_s_ > 0 ? static_cast<double>(total_ - last_total_) / interval_s_ : 0.0,
             static_cast<unsigned long long>(answered), static_cast<unsigned long long>(errors),
             static_cast<unsigned long long>(problems_total(now_)),
             static_cast<unsigned long long>(now_.connections_open));
  // rows_ follows the chosen sort key, so its first row need not be the busiest; a copy sorted by
  // rate puts that one first.
  std::vector<metrics::CommandRow> by_rate = rows_;
  metrics::sort_rows(by_rate, metrics::SortBy::kRate);
  if (!by_rate.empty())
    append_format(line, "; busiest cmd %s %.1f/s p99 %s", by_rate[0].cmd.c_str(), by_rate[0].rate,
                  metrics::short_time(by_rate[0].p99_s).c_str());
  return line + "\n";
}

}  // namespace quor_tool::top
