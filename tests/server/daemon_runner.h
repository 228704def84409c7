// One run of the iiface-server program, for the tests that run it as a process.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "pg_cluster.h"

namespace server_test {

// The iiface-server program beside the test programs in the build tree.
inline std::string program_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return self.substr(0, self.rfind('/')) + "/../server/iiface-server";
}

// One run of the program with its stdout and stderr read line by line.
class Daemon {
 public:
  explicit Daemon(std::vector<std::string> args) {
    // The run's store for the data directory (none: SQLite in it).
    auto data = std::find(args.begin(), args.end(), "--data");
    if (data != args.end() && data + 1 != args.end() && std::find(args.begin(), args.end(), "--store") == args.end()) {
      std::string store = iiface_test::test_store_for(*(data + 1));
      if (!store.empty()) args.insert(args.end(), {"--store", store});
    }
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      std::vector<char*> argv;
      std::string prog = program_path();
      argv.push_back(prog.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~Daemon() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The value of the first "key=" line of the output, waiting for it up to 30 s.
  std::string wait_for(const std::string& key) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      size_t p = text_.find(key + "=");
      size_t e = p == std::string::npos ? p : text_.find('\n', p);
      if (e != std::string::npos) return text_.substr(p + key.size() + 1, e - p - key.size() - 1);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[512];
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return "";
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  // Everything it wrote until it closed its output (it exited), waiting up to 30 s.
  std::string all_output() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd pfd{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return text_;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof(buf));
      if (n <= 0) return text_;
      text_.append(buf, static_cast<size_t>(n));
    }
  }
  // Sends sig and returns the exit status (-1 when it did not exit normally).
  int stop(int sig) {
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string text_;
};

}  // namespace server_test
