// Test helpers for the iiface program: run it as a subprocess (its path comes from the build as
// IIFACE_BINARY), and the programs a test drives too; follow a long-running one line by line, and
// read its JSON output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "http_client.h"

extern char** environ;

namespace iiface_test {

struct RunResult {
  int exit_code = -1;
  std::string out, err;
};

inline std::string read_file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts argv (argv[0] looked up on PATH unless it holds a '/'), no standard input, its output to
// out_path and err_path.
inline pid_t spawn_program(std::vector<std::string> all, const std::string& out_path, const std::string& err_path) {
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  int r = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (r != 0) throw std::runtime_error("cannot start " + all[0] + ": " + strerror(r));
  return pid;
}

inline pid_t spawn_iiface(const std::vector<std::string>& args, const std::string& out_path,
                          const std::string& err_path) {
  std::vector<std::string> all = {IIFACE_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return spawn_program(all, out_path, err_path);
}

inline int wait_exit(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs iiface with args to completion; scratch names the files that receive its output.
inline RunResult run_iiface(const std::string& scratch, const std::vector<std::string>& args) {
  RunResult r;
  pid_t pid = spawn_iiface(args, scratch + ".out", scratch + ".err");
  r.exit_code = wait_exit(pid);
  r.out = read_file_text(scratch + ".out");
  r.err = read_file_text(scratch + ".err");
  return r;
}

// Runs a program (argv[0] on PATH) to completion; scratch names the files that receive its output.
inline RunResult run_program(const std::string& scratch, const std::vector<std::string>& argv) {
  RunResult r;
  pid_t pid = spawn_program(argv, scratch + ".out", scratch + ".err");
  r.exit_code = wait_exit(pid);
  r.out = read_file_text(scratch + ".out");
  r.err = read_file_text(scratch + ".err");
  return r;
}

// A long-running iiface (watch) whose output is followed as it grows.
class LiveIiface {
 public:
  LiveIiface(const std::string& scratch, const std::vector<std::string>& args)
      : out_(scratch + ".out"), err_(scratch + ".err"), pid_(spawn_iiface(args, out_, err_)) {}
  ~LiveIiface() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit(pid_);
    }
  }
  // Waits until the output holds text (true) or the program ended or time ran out (false).
  bool wait_for(const std::string& text, int max_seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(max_seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (out().find(text) != std::string::npos) return true;
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return out().find(text) != std::string::npos;
      }
      poll(nullptr, 0, 10);
    }
    return false;
  }
  // Holds it still (SIGSTOP) and lets it go on (SIGCONT): what happens meanwhile queues up for it.
  void suspend() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
  }
  void resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
  }
  // Asks it to stop (SIGINT) and waits for its exit code.
  int stop() {
    send(SIGINT);
    return wait();
  }
  // Sends it a signal and goes on.
  void send(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // Waits for it to end; its exit code (128 + the signal when a signal ended it).
  int wait() {
    if (pid_ > 0) {
      exit_code_ = wait_exit(pid_);
      pid_ = -1;
    }
    return exit_code_;
  }
  std::string out() const { return read_file_text(out_); }
  std::string err() const { return read_file_text(err_); }

 private:
  std::string out_, err_;
  pid_t pid_;
  int exit_code_ = -1;
};

// A JSON value as the iiface --json output uses them: objects, arrays, strings, numbers.
struct Json {
  enum Kind { kNull, kNumber, kString, kArray, kObject, kBool } kind = kNull;
  std::string text;  // string value, the number's text, or "true" or "false"
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const {
    static const Json none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
  long long num() const { return text.empty() ? -1 : std::stoll(text); }

  static Json parse(const std::string& s) {
    size_t pos = 0;
    Json j = parse_value(s, pos);
    skip_ws(s, pos);
    if (pos != s.size()) throw std::runtime_error("trailing text after JSON: " + s.substr(pos, 40));
    return j;
  }

 private:
  static void skip_ws(const std::string& s, size_t& pos) {
    while (pos < s.size() && isspace(static_cast<unsigned char>(s[pos]))) ++pos;
  }
  static void expect(const std::string& s, size_t& pos, char c) {
    skip_ws(s, pos);
    if (pos >= s.size() || s[pos] != c) throw std::runtime_error(std::string("JSON: expected ") + c);
    ++pos;
  }
  static std::string parse_string(const std::string& s, size_t& pos) {
    expect(s, pos, '"');
    std::string out;
    while (pos < s.size() && s[pos] != '"') {
      char c = s[pos++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s.at(pos++);
      if (e == 'n') out += '\n';
      else if (e == 't') out += '\t';
      else if (e == 'r') out += '\r';
      else if (e == 'u') {
        out += static_cast<char>(std::stoi(s.substr(pos, 4), nullptr, 16));
        pos += 4;
      } else out += e;
    }
    expect(s, pos, '"');
    return out;
  }
  static Json parse_value(const std::string& s, size_t& pos) {
    skip_ws(s, pos);
    Json j;
    if (pos >= s.size()) throw std::runtime_error("JSON: unexpected end");
    if (s[pos] == '{') {
      j.kind = kObject;
      ++pos;
      skip_ws(s, pos);
      while (pos < s.size() && s[pos] != '}') {
        std::string key = parse_string(s, pos);
        expect(s, pos, ':');
        j.fields[key] = parse_value(s, pos);
        skip_ws(s, pos);
        if (s[pos] == ',') ++pos;
        skip_ws(s, pos);
      }
      expect(s, pos, '}');
    } else if (s[pos] == '[') {
      j.kind = kArray;
      ++pos;
      skip_ws(s, pos);
      while (pos < s.size() && s[pos] != ']') {
        j.items.push_back(parse_value(s, pos));
        skip_ws(s, pos);
        if (s[pos] == ',') ++pos;
        skip_ws(s, pos);
      }
      expect(s, pos, ']');
    } else if (s[pos] == '"') {
      j.kind = kString;
      j.text = parse_string(s, pos);
    } else if (s.compare(pos, 4, "true") == 0 || s.compare(pos, 5, "false") == 0) {
      j.kind = kBool;
      j.text = s[pos] == 't' ? "true" : "false";
      pos += j.text.size();
    } else {
      j.kind = kNumber;
      size_t start = pos;
      while (pos < s.size() && (isdigit(static_cast<unsigned char>(s[pos])) || s[pos] == '-' || s[pos] == '.')) ++pos;
      if (pos == start) throw std::runtime_error("JSON: unexpected " + s.substr(pos, 20));
      j.text = s.substr(start, pos - start);
    }
    return j;
  }
};

// Posts the test control `what` to the server that `iiface server` runs for the data directory
// data_dir (the address it wrote in server/server.url).
inline http_client::Reply post_server_control(const std::string& data_dir, const std::string& what) {
  const std::string url = read_file_text(data_dir + "/server/server.url");
  http_client::Handle h;
  return http_client::Post(h.get(), url.substr(0, url.find('\n')) + "control/" + what, "", "text/plain");
}

// The index server keeps version times in whole seconds: a moment that lies in an earlier second
// than every later change.
inline std::string moment_before_next_second() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  std::string at = "@" + std::to_string(t.tv_sec);
  struct timespec now = t;
  while (now.tv_sec == t.tv_sec) {
    poll(nullptr, 0, 10);
    clock_gettime(CLOCK_REALTIME, &now);
  }
  return at;
}

// A tree deeper than the longest path the kernel takes at once (PATH_MAX): levels nested directories
// of 250-byte names below dir. Returns the deepest one's descriptor (the caller closes it), and its
// path below dir ("/xxx.../xxx") in *below; -1 when it cannot be made.
inline int make_deep_tree(const std::string& dir, int levels, std::string* below) {
  const std::string name(250, 'x');
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  below->clear();
  for (int level = 0; level < levels && fd >= 0; ++level) {
    const int next = mkdirat(fd, name.c_str(), 0755) == 0 ? openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY) : -1;
    close(fd);
    fd = next;
    *below += "/" + name;
  }
  return fd;
}

// A descriptor closed when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Removes a tree of any depth (its top below dir) when it goes out of scope: the temporary
// directory's own removal goes by whole paths, rm by descriptors.
struct DeepTreeRemoval {
  std::string scratch, top;
  ~DeepTreeRemoval() { run_program(scratch, {"rm", "-rf", top}); }
};

}  // namespace iiface_test
