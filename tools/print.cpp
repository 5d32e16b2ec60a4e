// How the tool shows messages: one line for people, or one JSON object per line;
// and its status lines.
#include "print.h"

#include <errno.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "errors.h"
#include "exit_status.h"
#include "message.h"
#include "text.h"

namespace quor_tool {

// Builds each message, event, narrative line or latency summary as a complete string and passes it
// to write_stdout, which writes it under the stream lock. g_output chooses the form: a JSON
// object, which for messages and events starts from json_context, or plain text, which for those
// two starts from human_prefix. A failed write doesn't stop the caller; its errno goes into
// g_write_errno, which output_failed polls and finish_output turns into the exit status. g_output
// is plain bools read without a lock, so set it before other threads print. Call finish_output
// last, because it closes the stream.
OutputOptions g_output;

namespace {

constexpr size_t kTextShown = 200;  // printable payloads longer than this are cut
constexpr size_t kHexShown = 16;    // binary payloads: bytes shown without --hexdump
constexpr size_t kDumpRow = 16;

// The first failed write to standard output; reported once, at the end.
std::atomic<int> g_write_errno{0};

// Our lines go through stdio like the library's, under the same stream lock, so
// a library line and a tool line never share a line.
void emit(const std::string &text) { write_stdout(text.c_str()); }

// True for an empty payload too, so callers test for that first. A single other byte, such as a
// trailing NUL or a UTF-8 byte, makes the whole payload binary.
bool printable(std::span<const uint8_t> payload) {
  return std::all_of(payload.begin(), payload.end(), [](uint8_t c) {
    return (c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r';
  });
}

void append_hex(std::string &s, std::span<const uint8_t> bytes, const char *separator) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) s += separator;
    append_format(s, "%02x", bytes[i]);
  }
}

// Escapes line breaks so that a payload can't split its output line, and quotes and backslashes so
// that its end stays clear. Other bytes go out unchanged, so the payload must have passed
// printable first.
void append_quoted(std::string &s, std::span<const uint8_t> text) {
  s += '"';
  for (uint8_t c : text) {
    switch (c) {
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      default: s += static_cast<char>(c);
    }
  }
  s += '"';
}

// Appends nothing for an empty payload. With 20 bytes, the second row starts at offset 000010 and
// holds 4 bytes; the 12 missing ones become three spaces each, so the text column stays aligned.
void append_dump(std::string &s, std::span<const uint8_t> payload) {
  for (size_t row = 0; row < payload.size(); row += kDumpRow) {
    auto piece = payload.subspan(row, std::min(kDumpRow, payload.size() - row));
    append_format(s, "    %06zx ", row);
    for (size_t i = 0; i < kDumpRow; ++i) {
      if (i == kDumpRow / 2) s += ' ';
      if (i < piece.size()) {
        append_format(s, " %02x", piece[i]);
      } else {
        s += "   ";
      }
    }
    s += "  |";
    for (uint8_t c : piece) s += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
    s += "|\n";
  }
}

double wall_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Leaves out ctx.dir; print_message and print_event add it themselves right after the prefix.
void human_prefix(std::string &s, const LineContext &ctx) {
  if (ctx.with_time) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    // Milliseconds are cut, not rounded: 999999999 ns gives .999, and never a four-digit 1000.
    append_format(s, "%02d:%02d:%02d.%03ld ", tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000);
  }
  if (ctx.actor != nullptr) append_format(s, "%-6s ", ctx.actor);
  if (ctx.conn >= 0) append_format(s, "conn %d ", ctx.conn);
  if (ctx.offset >= 0) append_format(s, "@%lld ", static_cast<long long>(ctx.offset));
}

// The context fields that apply, as the first members of a line's object.
JsonObject json_context(const LineContext &ctx) {
  JsonObject j;
  if (ctx.with_time) j.fixed("time", wall_seconds());
  if (ctx.actor != nullptr) j.text("actor", ctx.actor);
  // Connection 0 and offset 0 are real values; only negative ones mean unset. That check also
  // keeps the cast to unsigned from turning -1 into a huge number.
  if (ctx.conn >= 0) j.number("conn", static_cast<uint64_t>(ctx.conn));
  if (ctx.offset >= 0) j.number("offset", static_cast<uint64_t>(ctx.offset));
  if (ctx.dir != nullptr) j.text("dir", ctx.dir);
  return j;
}

}  // namespace

JsonObject json_line(const LineContext &ctx) { return json_context(ctx); }

namespace {

std::string hex_text(std::span<const uint8_t> bytes) {
  std::string s;
  append_hex(s, bytes, "");
  return s;
}

}  // namespace

void write_stdout(const char *text) {
  flockfile(stdout);
  int failed = fputs(text, stdout) == EOF;
  // Read before funlockfile, which might change errno.
  int err = errno;
  funlockfile(stdout);
  int none = 0;
  // Stores only over 0, so a later failure can't replace the errno of an earlier one. EIO stands
  // in when errno is 0, because 0 in g_write_errno means no failure.
  if (failed) g_write_errno.compare_exchange_strong(none, err != 0 ? err : EIO);
}

// ferror also catches failures of writes that went to the stream without passing through
// write_stdout.
bool output_failed() { return g_write_errno.load() != 0 || ferror(stdout); }

// Buffered text may fail only when it is flushed or closed, so the result is read after both. A
// status that already reports a failure is returned unchanged, and only kExitOk becomes
// kExitFailure.
int finish_output(int status) {
  int none = 0;
  if (fflush(stdout) != 0) g_write_errno.compare_exchange_strong(none, errno);
  // The library's log lines share the stream: an error there counts too.
  if (ferror(stdout)) g_write_errno.compare_exchange_strong(none, EIO);
  if (fclose(stdout) != 0) g_write_errno.compare_exchange_strong(none, errno);
  const int err = g_write_errno.load();
  if (err == 0) return status;
  error("cannot write to standard output: %s", errno_text(err).c_str());
  return status == kExitOk ? kExitFailure : status;
}

// note and cred may be null, and then they leave no trace in the line. Quiet mode returns before
// anything is formatted. JSON carries every field and the whole payload, while the text form
// leaves out what is usual and shortens the payload.
void print_message(const LineContext &ctx, const quor_message_header_t &hdr, std::span<const uint8_t> payload,
                   const char *note, const Credentials *cred) {
  if (g_output.quiet) return;
  std::string s;
  Bytes app = app_bytes(hdr);
  if (g_output.json) {
    JsonObject j = json_context(ctx);
    j.number("cmd", hdr.cmd)
        .number("src", hdr.src)
        .number("dst", hdr.dst)
        .number("dest", hdr.dest)
        .number("status", hdr.status)
        .number("len", hdr.len)
        .number("id", hdr.id)
        // 64-bit values do not survive a JSON number in most readers: hex text.
        .text("thread", format("0x%llx", static_cast<unsigned long long>(hdr.thread)))
        .number("magic", hdr.magic)
        .number("flags", hdr.flags)
        .text("app", hex_text(app));
    // Three cases stay apart: a null cred adds no member, one that isn't present gives
    // "cred":null, and a present one gives an object. The text form mirrors this with nothing,
    // "cred none" or the ids.
    if (cred != nullptr) {
      j.raw("cred", cred->present ? JsonObject()
                                        .number("pid", static_cast<uint64_t>(cred->pid))
                                        .number("uid", cred->uid)
                                        .number("gid", cred->gid)
                                        .str()
                                  : "null");
    }
    if (note != nullptr) j.text("note", note);
    // Always the full payload in hex; neither the length limits nor hexdump applies to JSON.
    j.text("payload", hex_text(payload));
    emit(j.str() + "\n");
    return;
  }

  human_prefix(s, ctx);
  if (ctx.dir != nullptr) append_format(s, "%s ", ctx.dir);
  append_format(s, "cmd=0x%04X src=%u dst=%u dest=%u status=%u len=%u id=0x%08X flags=0x%X", hdr.cmd, hdr.src,
                hdr.dst, hdr.dest, hdr.status, static_cast<unsigned>(hdr.len), static_cast<unsigned>(hdr.id),
                static_cast<unsigned>(hdr.flags));
  // Shown only when it isn't the expected value, so its presence in a text line marks an unusual
  // header.
  if (hdr.magic != QUOR_MESSAGE_MAGIC) append_format(s, " magic=0x%08X", static_cast<unsigned>(hdr.magic));
  if (std::any_of(app.begin(), app.end(), [](uint8_t b) { return b != 0; })) {
    s += " app=";
    append_hex(s, app, "");
  }
  if (cred != nullptr) {
    if (cred->present) {
      append_format(s, " cred pid=%d uid=%u gid=%u", static_cast<int>(cred->pid),
                    static_cast<unsigned>(cred->uid), static_cast<unsigned>(cred->gid));
    } else {
      s += " cred none";
    }
  }
  if (note != nullptr) append_format(s, " (%s)", note);
  if (!payload.empty() && !g_output.hexdump) {
    s += ' ';
    // Judged on the whole payload, not just on the part shown. A 250-byte text shows 200 bytes and
    // "... (+50 bytes)"; 20 binary bytes show 16 and "... (+4 bytes)".
    if (printable(payload)) {
      append_quoted(s, payload.first(std::min(payload.size(), kTextShown)));
      if (payload.size() > kTextShown) append_format(s, "... (+%zu bytes)", payload.size() - kTextShown);
    } else {
      s += "hex ";
      append_hex(s, payload.first(std::min(payload.size(), kHexShown)), " ");
      if (payload.size() > kHexShown) append_format(s, " ... (+%zu bytes)", payload.size() - kHexShown);
    }
  }
  s += '\n';
  // The dump follows the newline but joins the same string, so one write keeps it together with
  // its header line.
  if (g_output.hexdump) append_dump(s, payload);
  emit(s);
}

// The text form prints only the detail; the event name appears in JSON alone.
void print_event(const LineContext &ctx, const char *event, const std::string &detail) {
  if (g_output.quiet) return;
  std::string s;
  if (g_output.json) {
    s = json_context(ctx).text("event", event).text("detail", detail).str() + "\n";
  } else {
    human_prefix(s, ctx);
    if (ctx.dir != nullptr) append_format(s, "%s ", ctx.dir);
    s += "-- " + detail + "\n";
  }
  emit(s);
}

// Adds the newline itself, so the format shouldn't end in one. Quiet mode doesn't silence it.
void print_text(const char *format, ...) {
  if (g_output.json) return;
  va_list args;
  va_start(args, format);
  std::string line = vformat(format, args);
  va_end(args);
  emit(line + "\n");
}

void status_line(const char *format, ...) {
  va_list args;
  va_start(args, format);
  write_stderr_line(format, args);
  va_end(args);
}

// Takes the samples by value because it sorts them. With no samples it returns all zeros, since
// front, back and rank need at least one.
LatencySummary summarize(std::vector<double> ms) {
  LatencySummary s;
  if (ms.empty()) return s;
  std::sort(ms.begin(), ms.end());
  // Nearest rank, so the result is always a measured sample, not an interpolation. For 10 samples,
  // p50 gives ceil(5.0) = 5 and takes ms[4]; p99 gives ceil(9.9) = 10 and takes ms[9], the
  // largest. The clamp keeps the index in range whatever the rounding.
  auto rank = [&](double p) {
    size_t i = static_cast<size_t>(ceil(p * static_cast<double>(ms.size())));
    return ms[std::clamp<size_t>(i, 1, ms.size()) - 1];
  };
  s.count = ms.size();
  s.p50 = rank(0.50);
  s.p99 = rank(0.99);
  s.min = ms.front();
  s.max = ms.back();
  return s;
}

// Printed in quiet mode too, unlike messages and events.
void print_summary(const char *label, const LatencySummary &s) {
  std::string line;
  if (g_output.json) {
    line = JsonObject()
               .text("summary", label)
               .number("count", s.count)
               .fixed("p50_ms", s.p50)
               .fixed("p99_ms", s.p99)
               .fixed("min_ms", s.min)
               .fixed("max_ms", s.max)
               .str() +
           "\n";
  } else {
    append_format(line, "%s: count=%zu p50=%.3f ms p99=%.3f ms min=%.3f ms max=%.3f ms\n", label, s.count,
                  s.p50, s.p99, s.min, s.max);
  }
  emit(line);
}

}  // namespace quor_tool
