// How the iiface command reports failure: a command that cannot go on throws ToolFailure with one
// line of text; main() prints it on stderr and exits nonzero. Nothing is thrown across the library's
// interface: library results are int codes that the command turns into a ToolFailure itself.
#pragma once

#include <stdexcept>
#include <string>

namespace iiface_tool {

// The exit codes of every iiface command (docs/iiface.md). iiface-server gives the same numbers the
// same meanings (docs/server.md).
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,   // the command could not do its work
  kExitUsage = 2,     // wrong arguments: the command did nothing
  kExitNotFound = 3,  // an item asked for is not in the index
  kExitBusy = 4,      // the share or data directory is in use by another process, or a mount point is
  kExitUnavailable = 5,  // the machine lacks what the command needs (mount: /dev/fuse, fusermount3)
};
// A command that a signal stopped before its work was done: 128 + the signal's number, as a shell
// reports a program that the signal ended (130 for SIGINT, 143 for SIGTERM).
inline int interrupted_exit(int signal_number) { return 128 + signal_number; }

class ToolFailure : public std::runtime_error {
 public:
  explicit ToolFailure(const std::string& message, int exit_code = kExitFailure)
      : std::runtime_error(message), exit_code_(exit_code) {}
  int exit_code() const { return exit_code_; }

 private:
  int exit_code_;
};

[[noreturn]] inline void die(const std::string& message, int exit_code = kExitFailure) {
  throw ToolFailure(message, exit_code);
}

// "<what>: <strerror(err)>"
std::string errno_text(const std::string& what, int err);
// Text of a library result: "error 2 (No such file or directory)"; negative codes are the HTTP layer's.
std::string result_text(int code);

}  // namespace iiface_tool
