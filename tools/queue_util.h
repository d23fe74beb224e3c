// Queue helpers of the `vexa` tool: the check of a queue-manager target. The request protocol
// itself (packets in pieces, dead letters, the queue connection) is the serving library's.
#pragma once

#include <string>

namespace vexa::tool {

// What is wrong with a queue-manager target, "" when nothing: a name, or address:port with a
// port from 1 to 65535.
std::string TargetProblem(const std::string& target);

}  // namespace vexa::tool
