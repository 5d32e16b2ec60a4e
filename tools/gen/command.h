// `quor schema c|...`: a generator's command line, shared by every generated language.
#ifndef QUOR_TOOL_GEN_COMMAND_H
#define QUOR_TOOL_GEN_COMMAND_H

namespace quor_tool::gen {

// Whether `word` names a generator ("c").
bool is_generator(const char *word);
// Runs the generator argv[0] names, its operands and options following.
int run_generator(int argc, char **argv);

}  // namespace quor_tool::gen

#endif  // QUOR_TOOL_GEN_COMMAND_H
