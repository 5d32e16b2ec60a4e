// `quor describe`: the commands of a payload description, or one command's layouts.
#include "schema/describe.h"
#include "commands/commands.h"
#include "exit_status.h"
#include "options.h"
#include "print.h"
#include "schema/catalog.h"

namespace quor_tool {

namespace {

constexpr const char *kUsage =
    "Usage: quor describe --schema FILE|SERVICE [OPTIONS] [NAME|CMD]\n"
    "\n"
    "List the commands of the payload description FILE (quor-schema(5)): number,\n"
    "name and doc. With a command's NAME or CMD number (decimal or 0x), show that\n"
    "command: its doc, default timeout, statuses, and the request and reply\n"
    "layouts field by field with their offsets (? where an earlier field's length\n"
    "varies). --json prints one JSON object instead.\n"
    "\n"
    "  --schema FILE  the description (required; repeatable); a SERVICE's name is\n"
    "                 looked up as SERVICE.json in $QUOR_SCHEMA_PATH, then in the\n"
    "                 installed share/quor/schemas/\n"
    "  --json, --help\n";

enum { kSchema = 1 };

}  // namespace

int cmd_describe(int argc, char **argv) {
  std::vector<std::string> schemas;
  int first = parse_options("describe", argc, argv, kUsage, {{"schema", required_argument, nullptr, kSchema}},
                            [&](int, const char *arg) { schemas.push_back(arg); });
  if (schemas.empty()) usage_error("describe", "--schema FILE is required");
  if (argc - first > 1) usage_error("describe", "expected at most one command name or number");
  schema::Catalog catalog;
  for (const std::string &s : schemas) catalog.add_or_exit("describe", s);
  std::string out;
  if (first == argc) {
    for (const auto &service : catalog.services()) {
      out += g_output.json ? schema::list_json(*service).dump() + "\n" : schema::list_text(*service);
    }
  } else {
    const schema::Found f = catalog.find_or_exit("describe", argv[first]);
    out = g_output.json ? schema::command_json(*f.service, *f.command).dump() + "\n"
                        : schema::command_text(*f.service, *f.command);
  }
  write_stdout(out.c_str());
  return kExitOk;
}

}  // namespace quor_tool
