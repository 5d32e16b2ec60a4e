// The library's result codes in words.
#include "results.h"

namespace quor_tool {

namespace {

// One row ties a library call and a result code to a text and an exit status. result_meaning()
// scans the rows for an exact pair and hands back a copy of the meaning, or asks unlisted() when
// there is none. The texts are string literals, so the pointer in a copy stays valid for the whole
// run.
struct Entry {
  LibraryCall call;
  int rc;
  ResultMeaning meaning;
};

// The call is part of the key because codes are reused: -4 is a missing acceptance byte for
// kConnect, a length over the limit for kReceive and a closed connection for kTransaction. The
// first matching row wins, so a duplicate pair further down would have no effect.
constexpr Entry kResults[] = {
    {LibraryCall::kConnect, -1, {"the address was refused", kExitConnect}},
    {LibraryCall::kConnect, -2, {"cannot connect", kExitConnect}},
    {LibraryCall::kConnect, -3, {"the server rejected the connection", kExitConnect}},
    {LibraryCall::kConnect,
     -4,
     {"no acceptance byte within 1 s, the server is not accepting clients", kExitConnect}},
    {LibraryCall::kConnect, -5, {"waiting for the acceptance byte failed", kExitConnect}},
    {LibraryCall::kConnect, -9, {"reading the acceptance byte failed", kExitConnect}},
    {LibraryCall::kConnect, -10, {"a connection attempt is already under way", kExitConnect}},
    {LibraryCall::kConnect, -11, {"the connection was not established in time", kExitConnect}},

    {LibraryCall::kReceive, -1, {"bad magic", kExitProtocol}},
    {LibraryCall::kReceive, -2, {"len over the limit", kExitProtocol}},
    {LibraryCall::kReceive, -3, {"fewer than 44 header bytes arrived in one receive", kExitProtocol}},
    {LibraryCall::kReceive, -4, {"len over the limit", kExitProtocol}},
    {LibraryCall::kReceive, -9, {"the client stalled inside a frame", kExitProtocol}},
    {LibraryCall::kReceive, -10, {"no buffer for the message", kExitFailure}},

    {LibraryCall::kReceiveCred, -1, {"bad magic", kExitProtocol}},
    {LibraryCall::kReceiveCred, -2, {"a control message that is not credentials", kExitProtocol}},
    {LibraryCall::kReceiveCred, -3, {"fewer than 44 header bytes arrived in one receive", kExitProtocol}},
    {LibraryCall::kReceiveCred, -4, {"len over the limit", kExitProtocol}},
    {LibraryCall::kReceiveCred, -9, {"the client stalled inside a frame", kExitProtocol}},
    {LibraryCall::kReceiveCred, -10, {"no buffer for the message", kExitFailure}},

    {LibraryCall::kTransaction, -1, {"sending the request failed", kExitClosed}},
    {LibraryCall::kTransaction, -2, {"waiting for the reply failed", kExitFailure}},
    {LibraryCall::kTransaction, -3, {"no reply within the deadline", kExitTimeout}},
    {LibraryCall::kTransaction, -4, {"the connection was closed before the reply arrived", kExitClosed}},
    {LibraryCall::kTransaction,
     -5,
     {"a message with a greater id arrived instead of the reply", kExitProtocol}},
    {LibraryCall::kTransaction,
     -7,
     {"receiving the reply failed: bad magic, len over the limit or a stalled frame", kExitProtocol}},
    {LibraryCall::kTransaction, -8, {"no memory for the reply", kExitFailure}},
};

// Unlisted connect codes keep the status of the listed ones. For the other calls the fallback is
// the general failure status, since an unknown code does not show a protocol error, a timeout or a
// closed connection.
ResultMeaning unlisted(LibraryCall call) {
  switch (call) {
    case LibraryCall::kConnect: return {"connecting failed", kExitConnect};
    case LibraryCall::kReceive:
    case LibraryCall::kReceiveCred: return {"receive failed", kExitFailure};
    case LibraryCall::kTransaction: return {"the request was refused", kExitFailure};
  }
  // Reached only by a value outside the four enumerators.
  return {"failed", kExitFailure};
}

}  // namespace

ResultMeaning result_meaning(LibraryCall call, int rc) {
  for (const Entry &e : kResults) {
    // rc is not checked for being negative. A 0 would match no row and come back as a failure
    // text, so callers must test for success first.
    if (e.call == call && e.rc == rc) return e.meaning;
  }
  return unlisted(call);
}

}  // namespace quor_tool
