// Queue helpers of the `vexa` tool.
#include "queue_util.h"

#include "command.h"

namespace vexa::tool {

// The port is whatever follows the last colon, so with several colons only the final one splits
// address from port. A target with no colon counts as a plain name and passes unchecked.
std::string TargetProblem(const std::string& target) {
  size_t colon = target.rfind(':');
  if (target.empty()) return "the queue manager is empty";
  if (colon == std::string::npos) return "";
  int port = 0;
  std::string text = target.substr(colon + 1);
  if (colon == 0) return "queue manager " + Escaped(target) + ": no address before the port";
  if (!ParseWhole(text, 1, 65535, &port))
    return "queue manager " + Escaped(target) + ": port " + Escaped(text) + ": expected a whole number from 1 to 65535";
  return "";
}

}  // namespace vexa::tool
