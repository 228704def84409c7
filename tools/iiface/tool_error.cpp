/*
 * Words error codes for messages: positive library results are read as errno values, negative ones
 * get a fixed note, zero just its number.
 */
#include "tool_error.h"

#include <cstring>

namespace iiface_tool {

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string result_text(int code) {
  if (code > 0) return "error " + std::to_string(code) + " (" + std::strerror(code) + ")";
  return "error " + std::to_string(code) + (code < 0 ? " (HTTP or management exchange failed)" : "");
}

}  // namespace iiface_tool
