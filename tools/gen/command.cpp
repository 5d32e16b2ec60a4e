// `quor schema c FILE -o NAME [--check]`: code generated from a description, written or compared.
#include "gen/command.h"

#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "errors.h"
#include "exit_status.h"
#include "gen/c.h"
#include "gen/output.h"
#include "gen/python.h"
#include "gen/wireshark.h"
#include "options.h"
#include "schema/cli.h"

namespace quor_tool::gen {

namespace {

// Carries one generator run from the command line to its files. run_generator parses the options,
// checks the operands and names, loads the description, and has the chosen language fill a list of
// files in memory. Only then does it write that list, or with --check compare it with the disk.
// The later steps use argv[first] and output without testing them again, so they depend on
// usage_error ending the program.
constexpr const char *kUsage =
    "Usage: quor schema c FILE -o NAME [--prefix WORD] [--check]\n"
    "       quor schema wireshark FILE -o NAME.lua [--prefix WORD] [--check]\n"
    "       quor schema python FILE -o NAME.py [--check]\n"
    "\n"
    "Generate code from a payload description (quor-schema(5)).\n"
    "  c   NAME.h and NAME.c: C99 structs for every request and reply, their\n"
    "      encoders and decoders, and helpers that call the library. Every field\n"
    "      of varying length needs a max; one without is refused, by its path.\n"
    "  wireshark  NAME.lua: a Lua subdissector of quor.lua's quor.cmd table, with\n"
    "      a field per field (PREFIX.CMD.FIELD, PREFIX.TYPE.FIELD for a struct type)\n"
    "      and expert items where a payload and its description disagree.\n"
    "  python     NAME.py: a dataclass per request, reply and struct type, with\n"
    "      type hints, to_json()/from_json(), and encode()/decode() through the\n"
    "      quor package's quor.schema (--prefix is not used).\n"
    "\n"
    "  -o, --output NAME  the files to write (NAME.h and NAME.c for c, NAME for\n"
    "                     wireshark and python)\n"
    "  --prefix WORD      what every generated name starts with, and the protocol's\n"
    "                     name (default: the last part of NAME, as an identifier)\n"
    "  --check            write nothing: compare the files with what the\n"
    "                     description gives, and name those that differ\n"
    "Exit status 0 when written or up to date, 1 with --check when a file is\n"
    "missing or differs, 2 for a bad command line or description, 8 when a file\n"
    "cannot be written.\n";

// The output option shares the letter of its short form -o; the others start at 1000, beyond any
// character, so they cannot clash with a short option.
enum { kOptOutput = 'o', kOptPrefix = 1000, kOptCheck };

}  // namespace

bool is_generator(const char *word) {
  // The match is exact, case included. A new language needs its word here and its own branch in
  // run_generator, where whatever is not matched earlier goes to the C generator.
  return strcmp(word, "c") == 0 || strcmp(word, "wireshark") == 0 || strcmp(word, "python") == 0;
}

int run_generator(int argc, char **argv) {
  // The caller must have checked this word with is_generator, as it is not checked again here.
  const std::string language = argv[0];
  const std::string command = "schema " + language;
  std::string output, prefix;
  bool check = false;
  const int first = parse_options(command.c_str(), argc, argv, kUsage,
                                  {{"output", required_argument, nullptr, kOptOutput},
                                   {"prefix", required_argument, nullptr, kOptPrefix},
                                   {"check", no_argument, nullptr, kOptCheck}},
                                  [&](int opt, const char *arg) {
                                    // Each use overwrites the one before, so the last -o or
                                    // --prefix wins.
                                    if (opt == kOptOutput) output = arg;
                                    if (opt == kOptPrefix) prefix = arg;
                                    if (opt == kOptCheck) check = true;
                                  });
  if (first == argc) usage_error(command.c_str(), "expected the description file");
  // first is the index of the first operand, so with argc 5 and first 3 there are two and the
  // message says "got 2".
  if (first + 1 < argc) usage_error(command.c_str(), "expected one description file, got %d", argc - first);
  if (output.empty()) usage_error(command.c_str(), "expected -o NAME, the files to write");
  const std::string id = identifier_from_path(prefix.empty() ? output : prefix);
  // A given prefix must survive the conversion unchanged: "wifi_d" passes, while "Wifi" (turned
  // into "wifi") and "2g" (turned into "_2g") are refused. A name derived from the output path is
  // converted without complaint.
  if (!prefix.empty() && id != prefix)
    usage_error(command.c_str(), "--prefix '%s' is not a lowercase C identifier", prefix.c_str());
  const auto service = schema::load_or_exit(command.c_str(), argv[first]);
  std::string source = argv[first];
  // Only the last path part goes into the generated text, so "a/wifi.json" and "b/wifi.json" are
  // both named "wifi.json" there and --check does not depend on the directory.
  source = source.substr(source.find_last_of('/') == std::string::npos ? 0 : source.find_last_of('/') + 1);
  std::vector<GeneratedFile> files;
  std::string why;
  if (language == "python") {
    // The Python module embeds the description itself, so the file is read again as raw bytes,
    // besides the loaded service.
    std::ifstream in(argv[first], std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    generate_python(*service, output, source, text.str(), &files);
  } else if (language == "wireshark") {
    // The branch after this one is the only one that can refuse a description; its reason comes
    // back in why and is reported with the file's name.
    generate_wireshark(*service, output, id, source, &files);
  } else if (!generate_c(*service, output, id, source, &files, &why)) {
    usage_error(command.c_str(), "%s: %s", argv[first], why.c_str());
  }
  if (!check) {
    write_or_exit(command.c_str(), files);
    return kExitOk;
  }
  // One missing or differing file is enough for the failure status.
  return report_stale(command.c_str(), files) == 0 ? kExitOk : kExitFailure;
}

}  // namespace quor_tool::gen
