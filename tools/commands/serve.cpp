// `quor serve`: a server that answers every request the same way, well or badly.
#include <string.h>

#include <memory>

#include "address.h"
#include "commands/commands.h"
#include "errors.h"
#include "exit_status.h"
#include "frame.h"
#include "numbers.h"
#include "options.h"
#include "poll_server.h"
#include "print.h"
#include "replay_answers.h"
#include "schema/answers.h"
#include "schema/catalog.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor serve [OPTIONS] ADDR\n"
    "       quor serve --schema FILE [--answer NAME=FILE.json]... [OPTIONS] [ADDR]\n"
    "\n"
    "Listen on ADDR and answer every request of any number of clients.\n"
    "\n"
    "  --reply MODE   how to answer (default echo):\n"
    "                   echo       the request's header and payload\n"
    "                   ok         an OK notice (len 0, status 0)\n"
    "                   error:N    an error notice with status N (0..255)\n"
    "                   silent     never answer (lets deadlines expire)\n"
    "                   stale      a reply with a smaller id, then the right one\n"
    "                   future     a reply with a greater id\n"
    "                   bad-magic  a reply whose magic is wrong\n"
    "                   truncate   half a reply, then close the connection\n"
    "                   stall:MS   half a reply, a pause of MS ms, then the rest\n"
    "  --delay MS     wait MS ms before answering\n"
    "  --cred         switch credential passing on and print pid/uid/gid per request\n"
    "  --reject       turn every client away (close without the acceptance byte)\n"
    "  --no-accept    listen, but never accept a client\n"
    "  --count N      exit after N requests (1 or more) have been received and the\n"
    "                 answers due to them sent (silent: none)\n"
    "  --replace      take a Unix socket path over from a server running on it\n"
    "                 (without it, a path in use is refused with exit status 1)\n"
    "  --replay CAPTURE  answer as the server in CAPTURE did (see 'quor replay'):\n"
    "                 the recorded reply of the matching recorded request, with the\n"
    "                 request's id; the same reply again once all matches were used\n"
    "  --match LIST   what must match: cmd,payload (default), cmd, cmd,payload,src,dst\n"
    "  --unmatched A  for a request without a match: error:N (default error:1),\n"
    "                 silent or close; a line on standard error says so\n"
    "  --keep-timing  wait the recorded time before each reply\n"
    "  --schema FILE  a payload description (a file, or a service's name; may be\n"
    "                 given many times): each request it describes is also shown\n"
    "                 decoded; ADDR defaults to the description's address\n"
    "  --answer NAME=FILE.json  answer command NAME (or a cmd number) with the reply\n"
    "                 in FILE.json, encoded by the description; NAME=ok answers with\n"
    "                 an OK notice, NAME=error:STATUS with an error notice (a\n"
    "                 status's name or number); other commands as --reply says\n"
    "  --json, --quiet, --hexdump, --help\n"
    "\n"
    "The bound address (with the real port for tcp:HOST:0) is printed to standard\n"
    "error as \"listening on ADDR\". SIGINT or SIGTERM ends the server; a Unix socket\n"
    "it created is removed.\n";

enum class Mode { kEcho, kOk, kError, kSilent, kStale, kFuture, kBadMagic, kTruncate, kStall };

constexpr uint32_t kWrongMagic = 0x87654321u;
constexpr uint64_t kMaxMs = 3600 * 1000;

struct Reply {
  Mode mode = Mode::kEcho;
  uint8_t code = 0;
  int stall_ms = 0;
};

Reply parse_reply(const char *text) {
  static const struct {
    const char *name;
    Mode mode;
  } kPlain[] = {{"echo", Mode::kEcho},        {"ok", Mode::kOk},         {"silent", Mode::kSilent},
                {"stale", Mode::kStale},      {"future", Mode::kFuture}, {"bad-magic", Mode::kBadMagic},
                {"truncate", Mode::kTruncate}};
  Reply r;
  for (const auto &p : kPlain) {
    if (strcmp(text, p.name) == 0) {
      r.mode = p.mode;
      return r;
    }
  }
  if (strncmp(text, "error:", 6) == 0) {
    r.mode = Mode::kError;
    r.code = static_cast<uint8_t>(number_option("serve", "--reply error:N", text + 6, 255));
    return r;
  }
  if (strncmp(text, "stall:", 6) == 0) {
    r.mode = Mode::kStall;
    r.stall_ms = static_cast<int>(number_option("serve", "--reply stall:MS", text + 6, kMaxMs));
    return r;
  }
  usage_error("serve",
              "unknown --reply mode '%s' (echo, ok, error:N, silent, stale, future, bad-magic, "
              "truncate, stall:MS)",
              text);
}

Action raw_frame(const quor_message_header_t &hdr, const Bytes &payload, std::string note) {
  Action a;
  a.kind = Action::Kind::kRaw;
  a.hdr = hdr;
  a.payload = payload;
  a.raw = encode_frame(hdr, payload);
  a.note = std::move(note);
  return a;
}

// A raw echo cut in two: the first half carries the line, the second follows
// `pause_ms` later (or a close takes its place).
std::vector<Action> split_echo(const Request &req, bool then_close, int pause_ms) {
  Action whole = raw_frame(req.hdr, req.payload, "");
  const size_t half = whole.raw.size() / 2;
  Action first = whole;
  first.raw.resize(half);
  Action second;
  if (then_close) {
    second.kind = Action::Kind::kClose;
    first.note = "truncated after " + std::to_string(half) + " of " + std::to_string(whole.raw.size()) +
                 " bytes, then closed";
  } else {
    second.kind = Action::Kind::kRaw;
    second.raw.assign(whole.raw.begin() + static_cast<ptrdiff_t>(half), whole.raw.end());
    second.delay_ms = pause_ms;
    first.note = "stalls " + std::to_string(pause_ms) + " ms after " + std::to_string(half) + " of " +
                 std::to_string(whole.raw.size()) + " bytes";
  }
  return {first, second};
}

std::vector<Action> answer(const Reply &reply, const Request &req) {
  quor_message_header_t hdr = req.hdr;
  switch (reply.mode) {
    case Mode::kEcho: {
      Action a;
      a.kind = Action::Kind::kEcho;
      return {a};
    }
    case Mode::kOk: {
      Action a;
      a.kind = Action::Kind::kOk;
      a.hdr = hdr;
      return {a};
    }
    case Mode::kError: {
      Action a;
      a.kind = Action::Kind::kError;
      a.hdr = hdr;
      a.code = reply.code;
      return {a};
    }
    case Mode::kSilent: return {};
    case Mode::kStale: {
      hdr.id = req.hdr.id - 1;
      Action right;
      right.hdr = req.hdr;
      right.payload = req.payload;
      return {raw_frame(hdr, req.payload, "stale id"), right};
    }
    case Mode::kFuture: hdr.id = req.hdr.id + 1; return {raw_frame(hdr, req.payload, "greater id")};
    case Mode::kBadMagic: hdr.magic = kWrongMagic; return {raw_frame(hdr, req.payload, "bad magic")};
    case Mode::kTruncate: return split_echo(req, true, 0);
    case Mode::kStall: return split_echo(req, false, reply.stall_ms);
  }
  return {};
}

// The answer --answer gives a command.
std::vector<Action> described_answer(const schema::Answer &given, const Request &req) {
  Action a;
  a.hdr = req.hdr;
  switch (given.kind) {
    case schema::Answer::Kind::kOk: a.kind = Action::Kind::kOk; break;
    case schema::Answer::Kind::kError:
      a.kind = Action::Kind::kError;
      a.code = given.status;
      break;
    case schema::Answer::Kind::kReply:
      a.kind = Action::Kind::kReply;
      a.hdr.status = 0;
      a.hdr.len = static_cast<uint32_t>(given.payload.size());
      a.payload = given.payload;
      break;
  }
  return {a};
}

}  // namespace

int cmd_serve(int argc, char **argv) {
  enum {
    kReplyOpt = 1000,
    kDelay,
    kCred,
    kReject,
    kNoAccept,
    kCount,
    kReplay,
    kMatch,
    kUnmatched,
    kKeepTiming,
    kReplace,
    kSchema,
    kAnswer
  };
  const std::vector<struct option> options = {
      {"reply", required_argument, nullptr, kReplyOpt},
      {"delay", required_argument, nullptr, kDelay},
      {"cred", no_argument, nullptr, kCred},
      {"reject", no_argument, nullptr, kReject},
      {"no-accept", no_argument, nullptr, kNoAccept},
      {"count", required_argument, nullptr, kCount},
      {"replay", required_argument, nullptr, kReplay},
      {"match", required_argument, nullptr, kMatch},
      {"unmatched", required_argument, nullptr, kUnmatched},
      {"keep-timing", no_argument, nullptr, kKeepTiming},
      {"replace", no_argument, nullptr, kReplace},
      {"schema", required_argument, nullptr, kSchema},
      {"answer", required_argument, nullptr, kAnswer},
  };
  const char *replay = nullptr;
  bool reply_given = false, keep_timing = false, replay_options = false;
  ReplayAnswers::Match match;
  ReplayAnswers::Unmatched unmatched;
  Reply reply;
  int delay_ms = 0;
  ServerConfig config;
  auto catalog = std::make_shared<schema::Catalog>();
  auto described = std::make_shared<schema::Answers>();
  std::vector<std::string> answer_args;  // taken once every --schema is loaded
  int first = parse_options("serve", argc, argv, kUsage, options, [&](int opt, const char *arg) {
    switch (opt) {
      case kReplyOpt:
        reply = parse_reply(arg);
        reply_given = true;
        break;
      case kReplay: replay = arg; break;
      case kMatch:
        replay_options = true;
        if (!ReplayAnswers::parse_match(arg, &match)) {
          usage_error("serve", "--match takes fields from cmd, payload, src, dst, not '%s'", arg);
        }
        break;
      case kUnmatched:
        replay_options = true;
        if (!ReplayAnswers::parse_unmatched(arg, &unmatched)) {
          usage_error("serve", "--unmatched is error:N (0..255), silent or close, not '%s'", arg);
        }
        break;
      case kKeepTiming: keep_timing = replay_options = true; break;
      case kDelay: delay_ms = static_cast<int>(number_option("serve", "--delay", arg, kMaxMs)); break;
      case kCred: config.cred = true; break;
      case kReject: config.reject = true; break;
      case kNoAccept: config.no_accept = true; break;
      case kCount:
        config.count = static_cast<long long>(number_option("serve", "--count", arg, 1, INT32_MAX));
        break;
      case kReplace: config.replace = true; break;
      case kSchema: catalog->add_or_exit("serve", arg); break;
      case kAnswer: answer_args.push_back(arg); break;
    }
  });
  if (!answer_args.empty() && catalog->empty())
    usage_error("serve", "--answer needs a description: --schema FILE");
  for (const std::string &a : answer_args) described->add_or_exit("serve", *catalog, a);
  if (replay != nullptr && !described->empty())
    usage_error("serve", "give either --answer or --replay, not both");
  const std::string default_address = catalog->default_address();
  if (argc - first == 0 && !default_address.empty()) {
    config.addresses.push_back(address_argument("serve", default_address.c_str()));
  } else if (argc - first != 1) {
    usage_error("serve", "expected one address (see 'quor serve --help')");
  } else {
    config.addresses.push_back(address_argument("serve", argv[first]));
  }
  if (config.reject && config.no_accept) usage_error("serve", "give at most one of --reject and --no-accept");
  if (replay != nullptr && reply_given) usage_error("serve", "give either --reply or --replay, not both");
  if (replay == nullptr && replay_options)
    usage_error("serve", "--match, --unmatched and --keep-timing need --replay");
  auto answers = std::make_shared<ReplayAnswers>();
  if (replay != nullptr) {
    std::string why;
    if (!answers->load(replay, &why)) fail(kExitUsage, "serve: --replay: %s", why.c_str());
    answers->configure(match, unmatched, keep_timing);
    if (keep_timing && !answers->timed())
      error("serve: %s holds no times: --keep-timing has nothing to keep", replay);
  }
  config.policy = [reply, delay_ms, answers, catalog, described,
                   replaying = replay != nullptr](const Request &req) {
    if (!catalog->empty() && !g_output.quiet) {
      if (auto line = schema::decoded_request_line(*catalog, req.conn, req.hdr, req.payload, g_output.json))
        write_stdout(line->c_str());
    }
    const schema::Answer *given = described->find(req.hdr.cmd);
    std::vector<Action> actions = replaying          ? answers->answer(req)
                                  : given != nullptr ? described_answer(*given, req)
                                                     : answer(reply, req);
    if (!actions.empty()) actions.front().delay_ms += delay_ms;
    return actions;
  };

  PollServer server(std::move(config));
  if (!server.open()) return kExitFailure;
  server.catch_signals();
  for (const Address &a : server.bound()) status_line("listening on %s", a.text.c_str());
  return server.run();
}

}  // namespace quor_tool
