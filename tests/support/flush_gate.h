// Test support: a gate on the flush pipeline's named hook points (index_iface/flush_test_hook.h).
//
// A FlushGate can hold the thread that reaches a chosen point until the test releases it, and keeps
// a copy of every collect file as it was about to be submitted. The state lives in a shared block,
// so a hook call still running when the gate goes away touches nothing freed. Release the gate
// before destroying an interface object whose flush thread it may hold.
#pragma once

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "flush_test_hook.h"
#include "share_fixture.h"

namespace iiface_test {

class FlushGate {
 public:
  // collect_file: the share's collect file, copied at every submission.
  explicit FlushGate(std::string collect_file) : s_(std::make_shared<state>()) {
    s_->collect_file = std::move(collect_file);
    std::shared_ptr<state> s = s_;
    flush_test_hook::set([s](const char* point) { s->reached(point); });
  }
  ~FlushGate() {
    release();
    flush_test_hook::set(nullptr);
  }
  FlushGate(const FlushGate&) = delete;
  FlushGate& operator=(const FlushGate&) = delete;

  // The next thread that reaches point waits there until release().
  void hold_at(const char* point) {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->hold_point = point;
    s_->released = false;
    s_->held = false;
  }
  bool wait_held() {
    return wait_until([&] {
      std::lock_guard<std::mutex> l(s_->mu);
      return s_->held;
    });
  }
  void release() {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->released = true;
    s_->cv.notify_all();
  }
  // The collect files submitted so far, oldest first.
  std::vector<std::string> submitted() {
    std::lock_guard<std::mutex> l(s_->mu);
    return s_->files;
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    std::string collect_file;
    const char* hold_point = nullptr;  // guarded by mu
    bool held = false;                 // guarded by mu
    bool released = true;              // guarded by mu
    std::vector<std::string> files;    // guarded by mu

    void reached(const char* point) {
      std::unique_lock<std::mutex> l(mu);
      if (strcmp(point, "flush_internal.collect_file_written") == 0) files.push_back(read_text(collect_file));
      if (hold_point != nullptr && strcmp(point, hold_point) == 0 && !released) {
        held = true;
        cv.wait(l, [&] { return released; });
        hold_point = nullptr;
      }
    }
  };
  std::shared_ptr<state> s_;
};

}  // namespace iiface_test
