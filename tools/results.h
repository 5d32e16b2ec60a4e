// What the library's result codes mean, in words and as the tool's exit status:
// one table for every call whose negative results the tool reports.
#ifndef QUOR_TOOL_RESULTS_H
#define QUOR_TOOL_RESULTS_H

#include "exit_status.h"

namespace quor_tool {

enum class LibraryCall {
  kConnect,      // socket_connect, socket_connect_timeo
  kReceive,      // recv_message
  kReceiveCred,  // recv_message_cred
  kTransaction,  // send_message_to_server and its variants
};

struct ResultMeaning {
  const char *text;
  ExitStatus status;
};

// The meaning of result `rc` (< 0) of `call`; a general text for a code not listed.
ResultMeaning result_meaning(LibraryCall call, int rc);
inline const char *result_text(LibraryCall call, int rc) { return result_meaning(call, rc).text; }

}  // namespace quor_tool

#endif  // QUOR_TOOL_RESULTS_H
