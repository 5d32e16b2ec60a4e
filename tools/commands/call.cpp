// `quor call`: one request (or a series of them) and its reply.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "address.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "io.h"
#include "message.h"
#include "numbers.h"
#include "options.h"
#include "payload.h"
#include "print.h"
#include "results.h"
#include "schema/catalog.h"
#include "schema/request.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor call [OPTIONS] ADDR\n"
    "       quor call [OPTIONS] --schema FILE [ADDR] NAME|CMD ['{JSON}']\n"
    "       quor call [OPTIONS] --schema FILE --cmd N [ADDR] ['{JSON}']\n"
    "\n"
    "Connect to ADDR, send one request and print the reply.\n"
    "\n"
    "With --schema, a payload description (quor-schema(5)) names the command and\n"
    "turns the JSON object into the request (its defaults where JSON is left out);\n"
    "the reply prints decoded, as an indented field list (with --json, in the\n"
    "line's \"decoded\" member), with the names of cmd, src, dst and status; an\n"
    "error notice shows its status name. The command's timeout applies unless\n"
    "--timeout is given, and ADDR may be left out when the description gives a\n"
    "default address (ADDR is the first operand when it reads as an address).\n"
    "A JSON argument that does not fit is one line naming the field, exit 2.\n"
    "A command without a reply is sent, and not waited for.\n"
    "\n"
    "Header (decimal or 0x hex):\n"
    "  --cmd N        command code, 0..0xFFFF (default 0)\n"
    "  --src N        source id, 0..255\n"
    "  --dst N        destination id, 0..255\n"
    "  --dest N       dest byte, 0..255\n"
    "  --status N     status byte, 0..255\n"
    "  --flags N      flags, 32 bits (bit 0x2 clear: the library sets 0x3)\n"
    "Payload (at most one; default none):\n"
    "  --data TEXT    the bytes of TEXT\n"
    "  --hex HEX      bytes in hex, e.g. 0102ff or \"01 02 ff\"\n"
    "  --file PATH    the contents of PATH; - for standard input\n"
    "Transaction:\n"
    "  --timeout MS   deadline for connecting and for each reply (default 5000); the\n"
    "                 wait for the server's acceptance byte is the library's own, 1 s\n"
    "  --repeat N     run N transactions (1 or more) on the connection and print a\n"
    "                 latency summary, also of those done before a failure\n"
    "  --out FILE     save the reply's payload, raw, to FILE (- for standard output)\n"
    "  --schema FILE  a payload description, or a service's name looked up in\n"
    "                 $QUOR_SCHEMA_PATH and share/quor/schemas/ (repeatable)\n"
    "  --json, --quiet, --hexdump, --help\n";

constexpr uint64_t kMaxRepeat = 10000000;

// A described command that has no reply: its requests are sent, and nothing is awaited.
int send_without_reply(int fd, const quor_message_header_t &hdr, const Bytes &payload, uint64_t repeat,
                       const std::string &name) {
  for (uint64_t i = 0; i < repeat; ++i) {
    const int rc = send_message_to_client(fd, &hdr, payload.empty() ? nullptr : payload.data());
    if (rc != 0) {
      close(fd);
      fail(kExitClosed, "call: sending the %s request failed (send_message_to_client returned %d)",
           name.c_str(), rc);
    }
  }
  close(fd);
  status_line("call: %s has no reply; %llu request%s sent", name.c_str(),
              static_cast<unsigned long long>(repeat), repeat == 1 ? "" : "s");
  return kExitOk;
}

}  // namespace

int cmd_call(int argc, char **argv) {
  enum {
    kCmd = 1000,
    kSrc,
    kDst,
    kDest,
    kStatus,
    kFlags,
    kData,
    kHex,
    kFile,
    kTimeout,
    kRepeat,
    kOut,
    kSchema
  };
  const std::vector<struct option> options = {
      {"cmd", required_argument, nullptr, kCmd},       {"src", required_argument, nullptr, kSrc},
      {"dst", required_argument, nullptr, kDst},       {"dest", required_argument, nullptr, kDest},
      {"status", required_argument, nullptr, kStatus}, {"flags", required_argument, nullptr, kFlags},
      {"data", required_argument, nullptr, kData},     {"hex", required_argument, nullptr, kHex},
      {"file", required_argument, nullptr, kFile},     {"timeout", required_argument, nullptr, kTimeout},
      {"repeat", required_argument, nullptr, kRepeat}, {"out", required_argument, nullptr, kOut},
      {"schema", required_argument, nullptr, kSchema},
  };
  quor_message_header_t hdr;
  memset(&hdr, 0, sizeof hdr);
  Bytes payload;
  int sources = 0;
  int timeout_ms = kDefaultTimeoutMs;
  uint64_t repeat = 1;
  const char *out_path = nullptr;
  bool cmd_given = false, timeout_given = false;
  const schema::Command *no_reply = nullptr;
  schema::Catalog catalog;
  int first = parse_options("call", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    std::string why;
    switch (opt) {
      case kCmd:
        cmd_given = true;
        hdr.cmd = static_cast<uint16_t>(number_option("call", "--cmd", arg, 0xFFFF));
        break;
      case kSrc: hdr.src = static_cast<uint8_t>(number_option("call", "--src", arg, 0xFF)); break;
      case kDst: hdr.dst = static_cast<uint8_t>(number_option("call", "--dst", arg, 0xFF)); break;
      case kDest: hdr.dest = static_cast<uint8_t>(number_option("call", "--dest", arg, 0xFF)); break;
      case kStatus: hdr.status = static_cast<uint8_t>(number_option("call", "--status", arg, 0xFF)); break;
      case kFlags:
        hdr.flags = static_cast<uint32_t>(number_option("call", "--flags", arg, 0xFFFFFFFF));
        break;
      case kData:
        ++sources;
        payload.assign(arg, arg + strlen(arg));
        break;
      case kHex:
        ++sources;
        if (!parse_hex(arg, &payload))
          usage_error("call", "invalid hex payload '%s' (pairs of hex digits)", arg);
        break;
      case kFile:
        ++sources;
        payload = payload_file("call", arg);
        break;
      case kTimeout:
        timeout_given = true;
        timeout_ms = static_cast<int>(number_option("call", "--timeout", arg, INT32_MAX));
        break;
      case kRepeat: repeat = number_option("call", "--repeat", arg, 1, kMaxRepeat); break;
      case kOut: out_path = arg; break;
      case kSchema: catalog.add_or_exit("call", arg); break;
    }
  });
  if (sources > 1) usage_error("call", "give at most one of --data, --hex and --file");
  std::string address_text;
  if (catalog.empty()) {
    if (argc - first != 1) usage_error("call", "expected one address (see 'quor call --help')");
    address_text = argv[first];
  } else {
    g_output.schema = &catalog;
    const schema::NamedRequest named =
        schema::named_request_or_exit("call", catalog, {argv + first, argv + argc},
                                      cmd_given ? std::optional<uint16_t>(uint16_t{hdr.cmd}) : std::nullopt);
    address_text = named.address;
    if (named.json && sources > 0)
      usage_error("call", "give either a JSON request or one of --data, --hex and --file");
    if (named.found) {
      const schema::Command &command = *named.found.command;
      hdr.cmd = command.cmd;
      if (command.reply.form == schema::Layout::kNoReply) no_reply = &command;
      if (!timeout_given && command.timeout_ms) timeout_ms = *command.timeout_ms;
      if (sources == 0)
        payload = schema::encode_request_or_exit("call", command, named.json ? named.json->c_str() : nullptr);
    }
  }
  if (payload.size() > kMaxPayload) payload_too_large("call", std::to_string(payload.size()));
  const Address address = address_argument("call", address_text.c_str());

  int out_fd = -1;
  if (out_path != nullptr && strcmp(out_path, "-") == 0) {
    out_fd = STDOUT_FILENO;
    g_output.quiet = true;  // the raw payload owns standard output
  } else if (out_path != nullptr) {
    out_fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0)
      fail(kExitOutput, "call: cannot open --out file '%s': %s", out_path, errno_text(errno).c_str());
  }

  hdr.len = static_cast<uint32_t>(payload.size());
  const int fd = connect_client("call", address, timeout_ms);
  if (no_reply != nullptr) return send_without_reply(fd, hdr, payload, repeat, no_reply->name);
  std::vector<double> latencies;
  for (uint64_t i = 0; i < repeat; ++i) {
    quor_message_header_t *reply = nullptr;
    const Clock::time_point start = Clock::now();
    int rc = send_message_to_server(fd, &hdr, payload.empty() ? nullptr : payload.data(), &reply, timeout_ms);
    const Clock::time_point end = Clock::now();
    if (rc != 0) {
      close(fd);
      // What completed before the failure is still worth its summary.
      if (i > 0 && out_fd != STDOUT_FILENO) print_summary("latency", summarize(latencies));
      const ResultMeaning f = result_meaning(LibraryCall::kTransaction, rc);
      std::string what = rc == -3 ? "no reply within " + std::to_string(timeout_ms) + " ms" : f.text;
      std::string which = repeat > 1
                              ? " in transaction " + std::to_string(i + 1) + " of " + std::to_string(repeat)
                              : std::string();
      fail(f.status, "call: %s%s (send_message_to_server returned %d)", what.c_str(), which.c_str(), rc);
    }
    latencies.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    std::span<const uint8_t> body(reinterpret_cast<const uint8_t *>(reply + 1), reply->len);
    if (i == 0) {
      LineContext ctx;
      ctx.dir = "<-";
      ctx.role = Role::kReply;
      ctx.field_list = true;
      print_message(ctx, *reply, body);
    }
    if (i + 1 == repeat && out_fd >= 0) {
      fflush(stdout);
      if (!write_all(out_fd, body.data(), body.size(), kDefaultTimeoutMs)) {
        int err = errno;
        free(reply);
        fail(kExitOutput, "call: cannot write the reply to '%s': %s", out_path, errno_text(err).c_str());
      }
    }
    free(reply);
  }
  close(fd);
  if (out_fd > STDOUT_FILENO && close(out_fd) != 0) {
    fail(kExitOutput, "call: cannot write the reply to '%s': %s", out_path, errno_text(errno).c_str());
  }
  if (repeat > 1 && out_fd != STDOUT_FILENO) print_summary("latency", summarize(latencies));
  return kExitOk;
}

}  // namespace quor_tool
