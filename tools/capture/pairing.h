// From a capture's byte streams to its messages: each stream decoded, each request
// paired with its reply.
#ifndef QUOR_TOOL_CAPTURE_PAIRING_H
#define QUOR_TOOL_CAPTURE_PAIRING_H

#include <string>

#include "capture/capture_reader.h"

namespace quor_tool::capture {

// For a connection whose opening the capture lacks: whether its client and
// server were taken the wrong way round. The bytes decide before the ports do:
// the side whose stream starts with the acceptance byte is the server; failing
// that, the side whose messages more often come back as replies by id (an
// answer with the same id, after it) is the client. A tie leaves the sides as
// they are (the higher port the client's).
bool sides_reversed(const CapturedConnection &c);

// Numbers the connections of a capture file (a raw directory's keep their N),
// splits their streams into messages and pairs them, leaves out the connections
// of a capture file that carry no message of ours, and moves the result to
// `out`. False with `why` (naming `name`) when no connection is left.
bool finish_capture(Capture &capture, const std::string &name, Capture *out, std::string *why);

}  // namespace quor_tool::capture

#endif  // QUOR_TOOL_CAPTURE_PAIRING_H
