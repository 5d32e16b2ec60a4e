// `quor decode`: a raw byte stream (one side of a connection) as messages.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "frame.h"
#include "options.h"
#include "print.h"
#include "schema/catalog.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor decode [OPTIONS] [FILE|-]\n"
    "\n"
    "Read a raw byte stream from FILE (or standard input) and print its messages,\n"
    "each with its byte offset. A stream that starts with the acceptance byte (the\n"
    "server's side of a connection) shows it first. A bad magic, a len over the\n"
    "limit or a frame cut off by the end of the stream is reported with its offset\n"
    "on standard error; decoding then goes on at the next frame found, and the exit\n"
    "status is 5.\n"
    "\n"
    "  --schema FILE  show each message by the payload description FILE (or a\n"
    "                 service's name; repeatable): names for cmd, src, dst, dest\n"
    "                 and status, and the payload decoded, as a request, or as a\n"
    "                 reply in a stream that starts with the acceptance byte\n"
    "  --json, --quiet, --hexdump, --help\n";

// "1 message", "2 messages".
std::string count(uint64_t n, const char *noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

}  // namespace

int cmd_decode(int argc, char **argv) {
  enum { kSchema = 1000 };
  schema::Catalog catalog;
  int first = parse_options("decode", argc, argv, kUsage, {{"schema", required_argument, nullptr, kSchema}},
                            [&](int, const char *arg) { catalog.add_or_exit("decode", arg); });
  if (!catalog.empty()) g_output.schema = &catalog;
  if (argc - first > 1) usage_error("decode", "expected at most one input file");
  const char *path = argc - first == 1 ? argv[first] : "-";
  const bool is_stdin = strcmp(path, "-") == 0;
  int fd = is_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) usage_error("decode", "cannot open '%s': %s", path, errno_text(errno).c_str());

  StreamDecoder::Sink sink;
  // The server's side of a connection starts with the acceptance byte: its messages are replies.
  Role role = Role::kRequest;
  sink.message = [&role](uint64_t offset, const quor_message_header_t &hdr,
                         std::span<const uint8_t> payload) {
    LineContext ctx;
    ctx.offset = static_cast<int64_t>(offset);
    ctx.role = role;
    print_message(ctx, hdr, payload);
  };
  sink.acceptance = [&role](uint64_t offset, uint8_t) {
    role = Role::kReply;
    LineContext ctx;
    ctx.offset = static_cast<int64_t>(offset);
    print_event(ctx, "acceptance", "acceptance byte 0x01");
  };
  sink.problem = [](const std::string &problem) { error("decode: %s", problem.c_str()); };
  StreamDecoder decoder(StreamDecoder::Acceptance::kDetect, std::move(sink));

  uint8_t chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      decoder.feed(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A file that cannot be read is bad input, as everywhere in the tool.
    if (n < 0) usage_error("decode", "cannot read '%s': %s", path, errno_text(errno).c_str());
    break;
  }
  if (!is_stdin) close(fd);
  decoder.finish();
  if (decoder.problems() > 0) {
    error("decode: %s, %s", count(decoder.messages(), "message").c_str(),
          count(decoder.problems(), "problem").c_str());
    return kExitProtocol;
  }
  return kExitOk;
}

}  // namespace quor_tool
