// How the iiface command reports failure: a command that cannot go on throws ToolFailure with one
// line of text; main() prints it on stderr and exits nonzero. Nothing is thrown across the library's
// interface: library results are int codes that the command turns into a ToolFailure itself.
#pragma once

#include <stdexcept>
#include <string>

namespace iiface_tool {

class ToolFailure : public std::runtime_error {
 public:
  explicit ToolFailure(const std::string& message, int exit_code = 1)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

[[noreturn]] inline void die(const std::string& message, int exit_code = 1) {
  throw ToolFailure(message, exit_code);
}

// "<what>: <strerror(err)>"
std::string errno_text(const std::string& what, int err);
// Text of a library result: "error 2 (No such file or directory)"; negative codes are the HTTP layer's.
std::string result_text(int code);

}  // namespace iiface_tool
