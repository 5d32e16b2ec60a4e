// The commands main() dispatches to; each is one file in this directory.
#ifndef QUOR_TOOL_COMMANDS_H
#define QUOR_TOOL_COMMANDS_H

namespace quor_tool {

int cmd_demo(int argc, char **argv);
int cmd_serve(int argc, char **argv);
int cmd_call(int argc, char **argv);
int cmd_monitor(int argc, char **argv);
int cmd_decode(int argc, char **argv);
int cmd_replay(int argc, char **argv);
int cmd_bench(int argc, char **argv);
int cmd_pcap(int argc, char **argv);
int cmd_stats(int argc, char **argv);
int cmd_top(int argc, char **argv);
int cmd_schema(int argc, char **argv);
int cmd_describe(int argc, char **argv);

}  // namespace quor_tool

#endif  // QUOR_TOOL_COMMANDS_H
