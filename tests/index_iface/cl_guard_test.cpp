// The scoped holds of cl_lock: a read hold shares, a write hold excludes, a release scope lets others
// in and takes the lock back in its hold's mode, and no scope left by an exception leaves the lock
// held.
//
// Whether a thread got in while it should have waited is told by what it saw when it got in: the
// holder clears `holding` just before it lets go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "cl_guard.h"

namespace {

enum class kind { read, write };

const char* name_of(kind k) { return k == kind::read ? "read" : "write"; }

// A hold of either kind for the scope of the holder object.
struct either_hold {
  either_hold(RkComplexLock* lock, kind k) {
    if (k == kind::read) read.emplace(lock);
    else write.emplace(lock);
  }
  cl_hold& hold() { return read ? static_cast<cl_hold&>(*read) : *write; }
  std::optional<cl_read_hold> read;
  std::optional<cl_write_hold> write;
};

struct visit_state {
  std::atomic<bool> holding{true};  // cleared by the holder just before it lets go
  std::atomic<bool> trying{false};
  std::atomic<bool> entered_while_held{false};
  std::promise<void> entered;
};

// A thread of its own takes lock as k, notes whether it got in while the holder still held it, and
// lets go. Its future is ready once it got in.
struct visit {
  visit(RkComplexLock* lock, kind k) : state(std::make_shared<visit_state>()), entered(state->entered.get_future()) {
    std::thread([lock, k, st = state] {
      st->trying = true;
      {
        either_hold h(lock, k);
        st->entered_while_held = st->holding.load();
      }
      st->entered.set_value();
    }).detach();
  }
  // Whether it got in within a minute (a lock left held keeps it out for ever).
  bool got_in() { return entered.wait_for(std::chrono::minutes(1)) == std::future_status::ready; }
  // Returns once the visitor is about to take the lock, and gives it time to get in if it can: a
  // visitor that should wait would show that it did not.
  void let_try() {
    while (!state->trying) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // pacing only; nothing is timed
  }

  std::shared_ptr<visit_state> state;
  std::future<void> entered;
};

TEST(cl_guard, read_holds_share_and_write_holds_exclude) {
  const struct {
    kind held;
    kind visitor;
    bool shares;
  } cases[] = {{kind::read, kind::read, true},
               {kind::read, kind::write, false},
               {kind::write, kind::read, false},
               {kind::write, kind::write, false}};
  for (const auto& c : cases) {
    const std::string at = std::string(name_of(c.held)) + " hold, " + name_of(c.visitor) + " visitor";
    RkComplexLock lock;
    std::unique_ptr<visit> v;
    {
      either_hold h(&lock, c.held);
      v = std::make_unique<visit>(&lock, c.visitor);
      if (c.shares) ASSERT_TRUE(v->got_in()) << at;
      else v->let_try();
      v->state->holding = false;
    }
    ASSERT_TRUE(v->got_in()) << at;
    EXPECT_EQ(v->state->entered_while_held, c.shares) << at;
  }
}

TEST(cl_guard, a_release_scope_lets_others_in_and_takes_the_lock_back_in_its_holds_mode) {
  const struct {
    kind held;
    kind visitor_after;
    bool shares_after;
  } cases[] = {{kind::read, kind::read, true},
               {kind::read, kind::write, false},
               {kind::write, kind::read, false},
               {kind::write, kind::write, false}};
  for (const auto& c : cases) {
    const std::string at = std::string(name_of(c.held)) + " hold, " + name_of(c.visitor_after) + " visitor after";
    RkComplexLock lock;
    std::unique_ptr<visit> after;
    {
      either_hold h(&lock, c.held);
      {
        cl_release_scope released(h.hold());
        visit writer(&lock, kind::write);  // even a writer gets in while the lock is released
        ASSERT_TRUE(writer.got_in()) << at;
      }
      after = std::make_unique<visit>(&lock, c.visitor_after);
      if (c.shares_after) ASSERT_TRUE(after->got_in()) << at;
      else after->let_try();
      after->state->holding = false;
    }
    ASSERT_TRUE(after->got_in()) << at;
    EXPECT_EQ(after->state->entered_while_held, c.shares_after) << at;
  }
}

TEST(cl_guard, a_scope_left_by_an_exception_leaves_the_lock_free) {
  for (kind held : {kind::read, kind::write}) {
    for (bool inside_release : {false, true}) {
      const std::string at = std::string(name_of(held)) + (inside_release ? " hold, thrown while released" : " hold");
      RkComplexLock lock;
      try {
        either_hold h(&lock, held);
        std::optional<cl_release_scope> released;
        if (inside_release) released.emplace(h.hold());
        throw std::runtime_error("leaves the scope");
      } catch (const std::runtime_error&) {
      }
      visit writer(&lock, kind::write);
      EXPECT_TRUE(writer.got_in()) << at;
    }
  }
}

}  // namespace
