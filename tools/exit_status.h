// The tool's exit statuses: one per kind of failure. `quor --help` prints this
// table and quor(1) describes the same statuses in its EXIT STATUS section.
#ifndef QUOR_TOOL_EXIT_STATUS_H
#define QUOR_TOOL_EXIT_STATUS_H

namespace quor_tool {

enum ExitStatus : int {
  kExitOk = 0,
  kExitFailure = 1,   // the system or an I/O operation failed; also a monitor capture left incomplete
  kExitUsage = 2,     // bad command line or bad input
  kExitConnect = 3,   // could not connect, or the server turned the client away
  kExitTimeout = 4,   // no reply within the deadline
  kExitProtocol = 5,  // bytes on the wire that are not a valid message stream
  kExitClosed = 6,    // the connection ended or broke during a transaction
  kExitSlo = 7,       // quor bench: a --slo condition was missed
  kExitOutput = 8,    // an output file named on the command line could not be written
  kExitDenied = 9,    // quor acl check: the rules deny the request
};

struct ExitStatusText {
  ExitStatus status;
  const char *text;
};

inline constexpr ExitStatusText kExitStatuses[] = {
    {kExitOk, "success"},
    {kExitFailure,
     "a system call or an I/O operation failed (sockets, writing a file or standard output, memory)"},
    {kExitUsage,
     "bad usage or bad input (options, numbers, addresses, files that cannot be read, payload size)"},
    {kExitConnect, "could not connect, or the server rejected the client or never accepted it"},
    {kExitTimeout, "no reply within the deadline"},
    {kExitProtocol,
     "protocol error: bad magic, len over the limit, a stalled frame, a reply with an unexpected id, a "
     "stream that ends inside a frame (decode)"},
    {kExitClosed, "the connection was closed or broke during a transaction, also in the middle of a reply"},
    {kExitSlo, "a condition of --slo was missed (bench)"},
    {kExitOutput,
     "an output file could not be written (--out, --junit, --update, --pcap, --capture, --histogram, "
     "--plot, pcap's OUT): it cannot be created, is refused, or a write to it failed; a capture left "
     "incomplete"},
    {kExitDenied, "the access rules deny the request (acl check)"},
};

}  // namespace quor_tool

#endif  // QUOR_TOOL_EXIT_STATUS_H
