// Memory that runs out inside a change. Every allocation that an add, update, delete or rename makes
// is failed in turn (the Nth from the call on, once, or from then on): each call answers 0 or ENOMEM,
// and one that answers ENOMEM leaves everything as it was (caches, journal, remembered moves, rename
// cache, counters, what finds answer), has released cl_lock and leaves the object able to record the
// same change at once. Whatever the answer, the journal replays to what the object holds.
//
// This program replaces the global operator new and new[] (plain and nothrow) with a countdown
// armed per thread, so only the calling thread's allocations are failed.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fault_seam.h"
#include "iface_peer.h"
#include "log_writer.h"
#include "props_text.h"
#include "ref_server.h"

// ---- the allocator of this program

namespace alloc_fault {

// Allocations of this thread still to come up to the one that fails (0: nothing armed); whether
// every allocation after it fails too; whether it has failed.
thread_local long t_countdown = 0;
thread_local bool t_sticky = false;
thread_local bool t_fired = false;

bool next_fails() noexcept {
  if (t_countdown == 0) return false;
  if (t_countdown > 1) {
    --t_countdown;
    return false;
  }
  t_fired = true;
  if (!t_sticky) t_countdown = 0;
  return true;
}

// The nth allocation of this thread from now fails (and, sticky, every one after it).
void arm(long nth, bool sticky) {
  t_fired = false;
  t_sticky = sticky;
  t_countdown = nth;
}

// Disarms; whether the armed allocation was reached.
bool disarm() {
  t_countdown = 0;
  return t_fired;
}

void* allocate(std::size_t n) {
  if (next_fails()) throw std::bad_alloc();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_nothrow(std::size_t n) noexcept { return next_fails() ? nullptr : std::malloc(n == 0 ? 1 : n); }

}  // namespace alloc_fault

void* operator new(std::size_t n) { return alloc_fault::allocate(n); }
void* operator new[](std::size_t n) { return alloc_fault::allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return alloc_fault::allocate_nothrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return alloc_fault::allocate_nothrow(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Texts longer than a string keeps inline, so that every copy of them allocates.
constexpr char kSyncFolder[] = "/5";
const std::string kItem = "0b8e2a9c-4f1d-4c3e-9a7b-1d2e3f4a5b6c";
const std::string kVersion = "5f1d7c3e-9a8b-4c7d-8e6f-5a4b3c2d1e0f";
const std::string kDirA = "7a3c9e1f-5b2d-4e8a-9c6f-0d1e2f3a4b01";
const std::string kDirB = "7a3c9e1f-5b2d-4e8a-9c6f-0d1e2f3a4b02";
const std::string kPathA = "/projects/alpha/quarterly-report-final.dat";
const std::string kPathB = "/projects/beta/quarterly-report-final.dat";
const std::string kPathC = "/projects/gamma/quarterly-report-final.dat";

index_iface_props item_at(const std::string& path, const std::string& parent) {
  index_iface_props p;
  p.object_guid = kItem;
  p.version_guid = kVersion;
  p.parent_guid = parent;
  p.path = path;
  p.mode_valid = true;
  p.mode = 0100644;
  p.size = 4096;
  p.ctime = p.mtime = 1700000000;
  p.vtime = 1700000000123456789LL;
  p.xattr = "user.origin=quarterly-batch-import";
  p.custom_props["retention-class"] = "long-term-archive";
  return p;
}

index_iface_props update_of(const std::string& path, const std::string& parent) {
  index_iface_props p = item_at(path, parent);
  p.size = 8192;
  p.link_target = "/projects/shared/templates/quarterly-report.tmpl";
  p.custom_props["reviewed-by"] = "finance-department-team";
  return p;
}

index_iface_props deletion_at(const std::string& path, const std::string& parent) {
  index_iface_props p = item_at(path, parent);
  p.dtime = 1700000100;
  return p;
}

// One change as the file server makes it. Its records are made before the call, so that only the
// library's allocations are counted.
struct change {
  enum kind { add, update, del, rename } op;
  index_iface_props props;
  std::string from;      // rename: the old path
  std::string from_dir;  // rename: the directory it leaves
};

change change_of(change::kind op, const index_iface_props& props) { return {op, props, "", ""}; }

change renamed(const std::string& from, const std::string& from_dir, const std::string& to, const std::string& to_dir) {
  return {change::rename, item_at(to, to_dir), from, from_dir};
}

int make(index_iface& i, const change& c) {
  switch (c.op) {
    case change::add: return i.add_item(c.props);
    case change::update: return i.update_item(c.props);
    case change::del: return i.delete_item(c.props);
    default: return i.rename_item(c.props, c.from_dir, c.from, false);
  }
}

// One interface object on a directory of its own, as a successful init leaves it but without a
// server: the journal is dir/collect_file_0000000001.
struct share {
  explicit share(const std::string& d)
      : dir(d), args(index_iface_peer::make_args(dir.c_str(), "share")), iface(std::make_unique<index_iface>(args)),
        peer(std::make_unique<index_iface_peer>(*iface)) {
    peer->sync_folder() = kSyncFolder;
  }
  std::string dir;
  index_iface::args args;
  std::unique_ptr<index_iface> iface;
  std::unique_ptr<index_iface_peer> peer;
};

std::unique_ptr<share> open_share(const std::string& dir) {
  auto s = std::make_unique<share>(dir);
  if (s->peer->set_up_local(dir + "/collect_file_0000000001") != 0) return nullptr;
  return s;
}

// Makes the current generation the old one, with the journal it was written to, and starts a new
// journal, as a switch does.
void new_generation(share& s) {
  s.peer->swap_generations();
  s.peer->old_journal_file() = s.peer->cur_journal_file();
  ASSERT_EQ(s.peer->open_journal_at(s.dir + "/collect_file_0000000002"), 0);
}

// What a journal says: the records of both generations (oldest first) and the remembered moves.
// Entry numbers and the directory a move left, which a replay learns only from pending records,
// are not part of it.
std::string journal_view(index_iface_peer& p) {
  std::ostringstream o;
  for (index_iface_peer::cache* c : {p.old_cache(), p.cur_cache()})
    for (index_iface_peer::item* it : p.entries(c)) o << props_text(*it->props) << "\n";
  for (path_history* h : {p.old_paths(), p.cur_paths()})
    for (const path_change& m : h->changes())
      o << "move " << m.old_path << " -> " << m.new_path << " of " << m.object_guid << " into " << m.new_parent
        << " at " << m.time << "\n";
  return o.str();
}

// The journals of dir replayed into a new object.
std::string replayed(const std::string& dir) {
  share fresh(dir);
  if (fresh.peer->set_up_caches() != 0) return "no caches";
  if (int r = fresh.peer->process_old_journal_files(dir)) return "replay failed with " + std::to_string(r);
  return journal_view(*fresh.peer);
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string find_text(int r, const index_iface_props& p) {
  return std::to_string(r) + (r == 0 ? " " + props_text(p) : "");
}

// Everything a change could leave behind, and what finds answer.
std::string state(share& s) {
  index_iface_peer& p = *s.peer;
  std::ostringstream o;
  const index_iface_stats& st = p.stats();
  o << "adds " << st.adds << " updates " << st.updates << " deletes " << st.deletes << " renames " << st.renames
    << " refusing " << p.reject_changes() << "\n";
  for (index_iface_peer::cache* c : {p.old_cache(), p.cur_cache()})
    for (index_iface_peer::item* it : p.entries(c)) o << props_text(*it->props) << " after " << it->path_seq << "\n";
  for (index_iface_peer::cache* c : {p.old_par_cache(), p.cur_par_cache()})
    for (index_iface_peer::item* it : p.entries(c)) o << "parent " << it->key1 << "\n";
  for (path_history* h : {p.old_paths(), p.cur_paths()})
    for (const path_change& m : h->changes())
      o << "move " << m.seq << " " << m.old_path << " -> " << m.new_path << " of " << m.object_guid << " from "
        << m.old_parent << " into " << m.new_parent << " at " << m.time << "\n";
  o << "journal " << p.journal_bytes() << " bytes\n" << file_text(p.cur_journal_file());
  if (!p.old_journal_file().empty()) o << "old journal\n" << file_text(p.old_journal_file());
  for (const std::string& path : {kPathA, kPathB, kPathC}) {
    index_iface_browse_fields f;
    f.path = path.c_str();
    o << "renamed away " << path << ": " << p.was_path_renamed(f) << "\n";
    index_iface_props found;
    const int r = s.iface->find_by_path(f, found);
    o << "find " << path << ": " << find_text(r, found) << "\n";
  }
  index_iface_browse_fields f;
  f.object_guid = kItem.c_str();
  index_iface_props found;
  const int r = s.iface->find_by_guid(f, found);
  o << "find " << kItem << ": " << find_text(r, found) << "\n";
  return o.str();
}

// What a call made with the nth allocation from now failing (and, sticky, every later one) did:
// its result, whether std::bad_alloc escaped it, and whether the armed allocation was reached.
struct armed_call {
  int result = -1;
  bool escaped = false;
  bool hit = false;
};

armed_call call_armed(long nth, bool sticky, const std::function<int()>& call) {
  armed_call out;
  alloc_fault::arm(nth, sticky);
  try {
    out.result = call();
  } catch (const std::bad_alloc&) {
    out.escaped = true;
  }
  out.hit = alloc_fault::disarm();
  return out;
}

// Runs call on a thread of its own (whose allocations are never failed). False when it has not
// returned within a minute: it waits for a cl_lock that was left held, and is left waiting.
bool returns_on_other_thread(const std::function<void()>& call) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([call, done] {
    call();
    done->set_value();
  }).detach();
  return returned.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

struct change_case {
  const char* name;
  std::vector<change> before;  // what is pending when the change is made
  bool new_generation;         // whether that is the old generation
  change made;
  bool merges;                 // into the pending record of its version
};

const std::vector<change_case>& change_cases() {
  const change add_at_a = change_of(change::add, item_at(kPathA, kDirA));
  const change a_to_b = renamed(kPathA, kDirA, kPathB, kDirB);
  static const std::vector<change_case> cases = {
      {"add", {}, false, add_at_a, false},
      {"update_of_a_version_not_pending", {}, false, change_of(change::update, update_of(kPathA, kDirA)), false},
      {"update_merged_into_a_pending_add", {add_at_a}, false, change_of(change::update, update_of(kPathA, kDirA)),
       true},
      {"update_that_moves_a_pending_item", {add_at_a}, false, change_of(change::update, update_of(kPathB, kDirB)),
       true},
      {"update_that_moves_an_item_pending_in_the_old_generation", {add_at_a}, true,
       change_of(change::update, update_of(kPathB, kDirB)), false},
      {"delete_of_a_renamed_item", {a_to_b}, false, change_of(change::del, deletion_at(kPathB, kDirB)), false},
      {"rename_of_an_item_not_pending", {}, false, a_to_b, false},
      {"rename_of_a_pending_add", {add_at_a}, false, a_to_b, true},
      {"rename_of_a_renamed_path", {a_to_b}, false, renamed(kPathB, kDirB, kPathC, kDirA), true},
      {"rename_onto_its_own_path", {renamed(kPathC, kDirB, kPathA, kDirA)}, false,
       renamed(kPathA, kDirA, kPathA, kDirA), true},
  };
  return cases;
}

// The cases whose change stores a record of its own. (A merge into a pending record is kept when
// the journal write fails, so the journal and the caches then disagree by design.)
std::vector<change_case> new_record_cases() {
  std::vector<change_case> out;
  for (const change_case& c : change_cases())
    if (!c.merges) out.push_back(c);
  return out;
}

// A share in dir with c's pending changes made.
std::unique_ptr<share> prepared(const change_case& c, const std::string& dir) {
  std::unique_ptr<share> s = open_share(dir);
  if (!s) return nullptr;
  for (const change& b : c.before)
    if (make(*s->iface, b) != 0) return nullptr;
  if (c.new_generation) {
    new_generation(*s);
    if (::testing::Test::HasFatalFailure()) return nullptr;
  }
  return s;
}

// Whether the lock can be had by another thread, which is left waiting when it cannot.
bool lock_is_free(RkComplexLock* lock) {
  return returns_on_other_thread([lock] {
    lock->rwlock();
    lock->unlock();
  });
}

struct fault_mode {
  const char* name;
  bool sticky;
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }
void PrintTo(const fault_mode& m, std::ostream* os) { *os << m.name; }

class alloc_fault_test : public ::testing::TestWithParam<std::tuple<change_case, fault_mode>> {
 protected:
  // Every message is formatted (level 7), so that the allocations of logging are failed too.
  void SetUp() override {
    previous_log_ = g_ptrLogWriter;
    g_ptrLogWriter = std::make_shared<CFileLogWriter>(log_dir_.path() + "/log", 7);
  }
  void TearDown() override { g_ptrLogWriter = previous_log_; }

  iiface_test::TempDir log_dir_;
  std::shared_ptr<CLogWriterInterface> previous_log_;
};

TEST_P(alloc_fault_test, a_change_out_of_memory_answers_enomem_and_changes_nothing) {
  const change_case& c = std::get<0>(GetParam());
  const bool sticky = std::get<1>(GetParam()).sticky;
  int failed = 0;
  for (long nth = 1;; ++nth) {
    ASSERT_LT(nth, 100000) << "the change never came to its last allocation";
    const std::string at = std::string(c.name) + ", allocation " + std::to_string(nth) + (sticky ? " and on" : "");
    iiface_test::TempDir dir;
    std::unique_ptr<share> s = prepared(c, dir.path());
    ASSERT_TRUE(s) << at;
    const std::string before = state(*s);

    const armed_call call = call_armed(nth, sticky, [&] { return make(*s->iface, c.made); });
    const int r = call.result;
    const bool escaped = call.escaped;
    const bool hit = call.hit;

    EXPECT_FALSE(escaped) << at << ": std::bad_alloc escaped the call";
    if (!lock_is_free(s->peer->cl_lock())) {
      s.release();  // a thread waits on its lock for ever
      FAIL() << at << ": cl_lock is still held after the call returned";
    }
    if (!hit) {
      EXPECT_EQ(r, 0) << at;
      EXPECT_EQ(replayed(dir.path()), journal_view(*s->peer)) << at;
      break;
    }
    EXPECT_TRUE(r == 0 || r == ENOMEM) << at << ": answered " << r;
    if (r != 0) {
      ++failed;
      EXPECT_EQ(state(*s), before) << at << ": the failed change left a trace";
    }
    EXPECT_EQ(replayed(dir.path()), journal_view(*s->peer)) << at << ": the journal and the caches disagree";
    if (r != 0) {
      // The same change goes through at once, on the same object.
      auto again = std::make_shared<int>(-1);
      index_iface* iface = s->iface.get();
      const change* made = &c.made;
      if (!returns_on_other_thread([iface, again, made] { *again = make(*iface, *made); })) {
        s.release();
        FAIL() << at << ": the change made again did not return";
      }
      EXPECT_EQ(*again, 0) << at << ": the change made again";
      EXPECT_NE(state(*s), before) << at << ": the change made again left nothing";
      EXPECT_EQ(replayed(dir.path()), journal_view(*s->peer)) << at << ": after the change made again";
    }
    if (HasFailure()) return;  // the first allocation that shows a fault says it all
  }
  EXPECT_GT(failed, 0) << "no failed allocation made the change answer ENOMEM";
}

// The journal write fails and memory runs out as well: the write's error may be lost, not its
// refusal. The change answers EIO or ENOMEM, the journal keeps exactly the whole lines it had,
// changes are refused, and once the refusal is lifted the same change goes through.
class journal_fault_test : public alloc_fault_test {};

TEST_P(journal_fault_test, a_failed_journal_write_out_of_memory_keeps_whole_lines_and_refuses_changes) {
  const change_case& c = std::get<0>(GetParam());
  const bool sticky = std::get<1>(GetParam()).sticky;
  int lost_errors = 0;  // the write failed, and memory ran out after it
  for (long nth = 1;; ++nth) {
    ASSERT_LT(nth, 100000) << "the change never came to its last allocation";
    const std::string at = std::string(c.name) + ", allocation " + std::to_string(nth) + (sticky ? " and on" : "");
    iiface_test::TempDir dir;
    std::unique_ptr<share> s = prepared(c, dir.path());
    ASSERT_TRUE(s) << at;
    const std::string before = state(*s);
    const std::string lines_before = file_text(s->peer->cur_journal_file());

    fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, EIO, "collect_file");
    const armed_call call = call_armed(nth, sticky, [&] { return make(*s->iface, c.made); });
    const int r = call.result;
    const bool escaped = call.escaped;
    const bool hit = call.hit;
    const bool wrote = fault_seam::FiredCount() == 1;
    fault_seam::Disarm();

    EXPECT_FALSE(escaped) << at << ": std::bad_alloc escaped the call";
    if (!lock_is_free(s->peer->cl_lock())) {
      s.release();
      FAIL() << at << ": cl_lock is still held after the call returned";
    }
    EXPECT_TRUE(r == EIO || r == ENOMEM) << at << ": answered " << r;
    lost_errors += wrote && r == ENOMEM;
    if (wrote) {
      EXPECT_TRUE(s->peer->reject_changes()) << at << ": a failed journal write must refuse changes";
      s->peer->reject_changes() = false;  // as a flush that finds the journal whole again does
    }
    EXPECT_EQ(file_text(s->peer->cur_journal_file()), lines_before) << at;
    EXPECT_EQ(state(*s), before) << at << ": the failed change left a trace";
    EXPECT_EQ(replayed(dir.path()), journal_view(*s->peer)) << at << ": the journal and the caches disagree";
    auto again = std::make_shared<int>(-1);
    index_iface* iface = s->iface.get();
    const change* made = &c.made;
    if (!returns_on_other_thread([iface, again, made] { *again = make(*iface, *made); })) {
      s.release();
      FAIL() << at << ": the change made again did not return";
    }
    EXPECT_EQ(*again, 0) << at << ": the change made again";
    EXPECT_EQ(replayed(dir.path()), journal_view(*s->peer)) << at << ": after the change made again";
    if (HasFailure()) return;
    if (!hit) break;
  }
  EXPECT_GT(lost_errors, 0) << "memory never ran out after the failed write";
}

// A find that runs out of memory answers 12 and holds no lock, and the same find then answers as it
// would have: here of a pending add that a pending rename moved, by path and by GUID.
TEST(alloc_fault_lookups, a_find_out_of_memory_answers_enomem_and_holds_no_lock) {
  iiface_test::TempDir dir;
  std::unique_ptr<share> s = open_share(dir.path());
  ASSERT_TRUE(s);
  ASSERT_EQ(make(*s->iface, change_of(change::add, item_at(kPathA, kDirA))), 0);
  ASSERT_EQ(make(*s->iface, renamed(kPathA, kDirA, kPathB, kDirB)), 0);
  for (bool by_path : {true, false}) {
    index_iface_browse_fields f;
    if (by_path) f.path = kPathB.c_str();
    else f.object_guid = kItem.c_str();
    auto find = [&](index_iface_props& out) {
      return by_path ? s->iface->find_by_path(f, out) : s->iface->find_by_guid(f, out);
    };
    index_iface_props expected;
    ASSERT_EQ(find(expected), 0);
    int failed = 0;
    for (long nth = 1;; ++nth) {
      ASSERT_LT(nth, 100000) << "the find never came to its last allocation";
      const std::string at = std::string(by_path ? "by path" : "by GUID") + ", allocation " + std::to_string(nth);
      index_iface_props found;
      const armed_call call = call_armed(nth, true, [&] { return find(found); });
      const int r = call.result;
      const bool escaped = call.escaped;
      const bool hit = call.hit;
      ASSERT_FALSE(escaped) << at << ": std::bad_alloc escaped the call";
      ASSERT_TRUE(lock_is_free(s->peer->cl_lock())) << at << ": cl_lock is still held after the call returned";
      if (!hit) {
        EXPECT_EQ(find_text(r, found), find_text(0, expected)) << at;
        break;
      }
      ASSERT_TRUE(r == 0 || r == ENOMEM) << at << ": answered " << r;
      if (r == ENOMEM) ++failed;
      index_iface_props again;
      EXPECT_EQ(find_text(find(again), again), find_text(0, expected)) << at << ": the find made again";
    }
    EXPECT_GT(failed, 0) << "no failed allocation made the find answer ENOMEM";
  }
}

std::string case_name(const ::testing::TestParamInfo<alloc_fault_test::ParamType>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

const fault_mode kOnce{"once", false};
const fault_mode kFromThenOn{"from_then_on", true};

INSTANTIATE_TEST_SUITE_P(changes, alloc_fault_test,
                         ::testing::Combine(::testing::ValuesIn(change_cases()), ::testing::Values(kOnce, kFromThenOn)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(changes, journal_fault_test,
                         ::testing::Combine(::testing::ValuesIn(new_record_cases()), ::testing::Values(kOnce, kFromThenOn)),
                         case_name);

}  // namespace
