// Recording changes: validation order and messages, what is stored and journalled, the merge of
// updates, the flush trigger and throttle, and the undo of a failed journal write.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fault_seam.h"
#include "iface_peer.h"
#include "log_capture.h"
#include "props_text.h"
#include "ref_server.h"

namespace {

// Compared whole with the function text captured beside each log line, so a change to the
// signature of one of these three methods has to be repeated here.
const char kAddFn[] = "int index_iface::add_item(const index_iface_props&)";
const char kUpdFn[] = "int index_iface::update_item(const index_iface_props&)";
const char kDelFn[] = "int index_iface::delete_item(const index_iface_props&)";

// Builds a record that add_item and update_item both accept. dtime stays at its default of -1,
// since an add that carries a dtime is refused.
index_iface_props change(const std::string& guid, const std::string& version = "V1") {
  index_iface_props p;
  p.object_guid = guid;
  p.version_guid = version;
  p.parent_guid = "DIR";
  p.path = "/dir/" + guid;
  // Nanoseconds: dividing by 1000000000 gives 1700000000, the vtime_sec that the stored record is
  // expected to hold.
  p.vtime = 1700000000000000000LL;
  return p;
}

// delete_item refuses a dtime of -1, so a valid deletion is a valid change with that one field
// filled in.
index_iface_props deletion(const std::string& guid) {
  index_iface_props p = change(guid);
  p.dtime = 1700000001;
  return p;
}

// Gives each test its own directory, index_iface and journal. Member order matters: args_ is built
// from dir_.path(), so dir_ must be declared first, and reverse destruction releases peer_ before
// the iface_ object it was built on.
class mutation : public ::testing::Test {
 protected:
  // The default threshold of 1000 is far above what these tests store, so the flush trigger and
  // the throttle stay out of the way unless a test asks for them.
  explicit mutation(uint32_t flush_after_count = 1000)
      : args_(index_iface_peer::make_args(dir_.path().c_str(), "share", nullptr, 12, flush_after_count)) {
    iface_ = std::make_unique<index_iface>(args_);
    peer_ = std::make_unique<index_iface_peer>(*iface_);
    journal_ = dir_.path() + "/collect_file_0000000001";
    // EXPECT rather than ASSERT, because ASSERT returns from the function on failure and gtest
    // does not allow that in a constructor.
    EXPECT_EQ(peer_->set_up_local(journal_), 0);
  }
  // An ASSERT can end a test while a fault is still armed; disarming here keeps that fault from
  // hitting the next test's writes.
  ~mutation() override { fault_seam::Disarm(); }

  index_iface& iface() { return *iface_; }
  index_iface_peer& peer() { return *peer_; }
  // Reads the file afresh on each call, so the result shows what has reached the disk at that
  // moment. A missing file and an empty one both give an empty string.
  std::string journal_text() {
    std::ifstream in(journal_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The final newline adds no empty entry, but a cut-off last line would still count as a line;
  // the failure test therefore checks the last byte as well.
  std::vector<std::string> journal_lines() {
    std::vector<std::string> out;
    std::stringstream s(journal_text());
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
  }
  // Counts the current generation only; records moved to the old generation by swap_generations
  // are not included.
  int pending() { return peer_->cur_cache()->count; }

  iiface_test::TempDir dir_;
  index_iface::args args_;
  std::unique_ptr<index_iface> iface_;
  std::unique_ptr<index_iface_peer> peer_;
  std::string journal_;
};

// A threshold of 4 lets a handful of changes reach and pass it.
class small_mutation : public mutation {
 protected:
  small_mutation() : mutation(4) {}
};

enum class op { add, update, del };

int run(index_iface& i, op o, const index_iface_props& p) {
  switch (o) {
    case op::add: return i.add_item(p);
    case op::update: return i.update_item(p);
    default: return i.delete_item(p);
  }
}

// Several cases break two rules at once, and the single message expected tells which check runs
// first. The add without an object also has vtime -1, for example, yet the guid message must
// appear.
TEST_F(mutation, invalid_records_are_refused_in_order_with_their_messages) {
  struct invalid_case {
    const char* name;
    op o;
    std::function<void(index_iface_props&)> spoil;
    int code;
    const char* function;
    // Only the start of the logged text, so a case may leave out the tail, as the custom value and
    // xattr cases do.
    const char* message;
  };
  const std::vector<invalid_case> cases = {
      {"add without object", op::add, [](index_iface_props& p) { p.object_guid.clear(); p.vtime = -1; }, EINVAL, kAddFn,
       "INDEX_IFACE: Error: either object_guid [] or parent_guid [DIR] is an empty string."},
      {"add without parent", op::add, [](index_iface_props& p) { p.parent_guid.clear(); }, EINVAL, kAddFn,
       "INDEX_IFACE: Error: either object_guid [G] or parent_guid [] is an empty string."},
      {"add without vtime", op::add, [](index_iface_props& p) { p.vtime = -1; p.dtime = 5; }, EINVAL, kAddFn,
       "INDEX_IFACE: Error: vtime [-1] is not set."},
      {"add with dtime", op::add, [](index_iface_props& p) { p.dtime = 5; p.path = "a\nb"; }, EINVAL, kAddFn,
       "INDEX_IFACE: Error: dtime [5] cannot be specified except when deleting."},
      {"add with a NUL in its path", op::add, [](index_iface_props& p) { p.path = std::string("/a\0b", 4); }, EINVAL,
       kAddFn, "INDEX_IFACE: Error: path [/a] holds a NUL byte, which no name, key or selector can hold."},
      {"update without version", op::update, [](index_iface_props& p) { p.version_guid.clear(); p.vtime = -1; },
       EINVAL, kUpdFn, "INDEX_IFACE: Error: either object_guid [G] or version_guid [] is an empty string."},
      {"update without vtime", op::update, [](index_iface_props& p) { p.vtime = -1; }, EINVAL, kUpdFn,
       "INDEX_IFACE: Error: vtime [-1] is not set."},
      {"update with a NUL in a custom value", op::update,
       [](index_iface_props& p) { p.custom_props["k"] = std::string("a\0b", 3); }, EINVAL, kUpdFn,
       "INDEX_IFACE: Error: custom property value [a]"},
      {"delete without parent", op::del, [](index_iface_props& p) { p.parent_guid.clear(); p.dtime = -1; }, EINVAL,
       kDelFn, "INDEX_IFACE: Error: either object_guid [G] or parent_guid [] is an empty string."},
      {"delete without vtime", op::del, [](index_iface_props& p) { p.vtime = -1; p.dtime = -1; }, EINVAL, kDelFn,
       "INDEX_IFACE: Error: vtime [-1] is not set."},
      {"delete without dtime", op::del, [](index_iface_props& p) { p.dtime = -1; }, EINVAL, kDelFn,
       "INDEX_IFACE: Error: dtime [-1] is not set."},
      {"delete with a NUL in its xattr", op::del, [](index_iface_props& p) { p.xattr = std::string("x\0y", 3); },
       EINVAL, kDelFn, "INDEX_IFACE: Error: xattr [x]"},
  };
  ScopedLogCapture capture(-1);
  for (const invalid_case& c : cases) {
    // The base record must be valid for its operation, so that the refusal can only come from what
    // spoil changes.
    index_iface_props p = c.o == op::del ? deletion("G") : change("G");
    c.spoil(p);
    capture.log().clear();
    EXPECT_EQ(run(iface(), c.o, p), c.code) << c.name;
    std::vector<CapturedLog::line> lines = capture.log().lines();
    // Exactly one line means validation stops at the first broken rule instead of reporting them
    // all.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(lines[0].text.rfind(c.message, 0), 0u) << c.name << ": " << lines[0].text;
    EXPECT_EQ(lines[0].function, c.function) << c.name;
    EXPECT_EQ(lines[0].level, -1) << c.name;
  }
  // Checked once after all the cases: a single refused record that was cached or journalled would
  // show here.
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(journal_text(), "");
  std::map<std::string, std::string> counters;
  iface().get_counters(counters);
  EXPECT_EQ(counters["index.adds"], "0");
}

// Every text an add, update or delete is given is refused when it holds a NUL, however the
// change's line is written, and nothing of the change is kept.
TEST_F(mutation, a_nul_in_any_text_refuses_the_change) {
  // The explicit length is needed; built from the literal alone, the string would end at the NUL
  // and hold just "n".
  const std::string nul("n\0l", 3);
  const std::vector<std::pair<const char*, std::function<void(index_iface_props&)>>> fields = {
      {"path", [&](index_iface_props& p) { p.path = "/dir/" + nul; }},
      {"object_guid", [&](index_iface_props& p) { p.object_guid = nul; }},
      {"version_guid", [&](index_iface_props& p) { p.version_guid = nul; }},
      {"parent_guid", [&](index_iface_props& p) { p.parent_guid = nul; }},
      {"link_target", [&](index_iface_props& p) { p.link_target = nul; }},
      {"xattr", [&](index_iface_props& p) { p.xattr = nul; }},
      {"custom property key", [&](index_iface_props& p) { p.custom_props[nul] = "v"; }},
      {"custom property value", [&](index_iface_props& p) { p.custom_props["k"] = nul; }},
  };
  ScopedLogCapture capture(-1);
  // Three operations by eight fields: each text is tried with each operation, so a check left out
  // of one method shows up by field name and operation.
  for (op o : {op::add, op::update, op::del}) {
    for (const auto& f : fields) {
      index_iface_props p = o == op::del ? deletion("G") : change("G");
      f.second(p);
      capture.log().clear();
      EXPECT_EQ(run(iface(), o, p), EINVAL) << f.first << " of op " << static_cast<int>(o);
      // The message must name the offending field, not merely report a NUL somewhere in the
      // record.
      EXPECT_TRUE(capture.log().contains(std::string(f.first) + " [")) << f.first;
      EXPECT_TRUE(capture.log().contains("holds a NUL byte")) << f.first;
    }
  }
  EXPECT_EQ(pending(), 0);
  EXPECT_EQ(journal_text(), "");
}

// An empty record would earn EINVAL from validation, so getting EIO shows that the reject flag is
// tested first.
TEST_F(mutation, refused_changes_come_before_validation) {
  ScopedLogCapture capture(-1);
  peer().reject_changes() = true;
  // The number is set only to be found again in the message, as [6].
  peer().flush_fail_count() = 6;
  index_iface_props bad;  // invalid in every way
  for (op o : {op::add, op::update, op::del}) EXPECT_EQ(run(iface(), o, bad), EIO);
  EXPECT_EQ(capture.log().count("INDEX_IFACE: Error: not able to flush previous collect files even after [6] tries. "
                                "Therefore, rejecting new changes until the flush issue is resolved."),
            3);
  EXPECT_EQ(pending(), 0);
}

// The first case derives 1500000000 seconds from vtime, the second keeps the 77 the caller gave.
// dtime becomes 0, meaning not deleted, when is_extent is -1 or 1, and stays -1 when it is 0.
TEST_F(mutation, add_stores_derived_version_seconds_and_not_deleted) {
  struct {
    index_iface_time_t vtime;
    long long vtime_sec;
    int is_extent;
    long long want_sec;
    long long want_dtime;
  } const cases[] = {
      {1500000000123456789LL, -1, -1, 1500000000, 0},
      {1500000000123456789LL, 77, 1, 77, 0},
      {-2999999999LL, -1, 0, -2, -1},  // truncation toward zero; an explicit non-extent keeps dtime
  };
  int n = 0;
  for (const auto& c : cases) {
    index_iface_props p = change("G" + std::to_string(n++));
    p.vtime = c.vtime;
    p.vtime_sec = c.vtime_sec;
    p.is_extent = c.is_extent;
    ASSERT_EQ(iface().add_item(p), 0);
    // A new record is appended at the end of the list, so last is the one just added.
    const index_iface_props& stored = *peer().cur_cache()->last->props;
    EXPECT_EQ(stored.idx_ops, index_iface_props::IDX_OP_ADD);
    EXPECT_EQ(stored.vtime_sec, c.want_sec);
    EXPECT_EQ(stored.dtime, c.want_dtime);
    std::string line = journal_lines().back();
    // The bars on both sides keep a match on 77 from being satisfied by a longer number.
    EXPECT_NE(line.find("|<VTMS>" + std::to_string(c.want_sec) + "|"), std::string::npos) << line;
  }
  // All three records share the parent DIR, so the parent cache holds one entry for each record,
  // not one for each distinct parent.
  EXPECT_EQ(peer().cur_par_cache()->count, 3);
  EXPECT_EQ(journal_lines().size(), 3u);
  // The running byte count must equal the file size, because undoing a failed write has to leave
  // the two in step.
  EXPECT_EQ(peer().journal_bytes(), journal_text().size());
}

TEST_F(mutation, records_stored_after_a_generation_is_emptied_hold_only_their_own_fields) {
  // The emptied generation's records are rich; whatever storage the next changes get, none of it
  // may show through.
  for (int i = 0; i < 6; ++i) {
    index_iface_props rich = change("OLD" + std::to_string(i));
    rich.name = "old-name";
    rich.link_target = "/old/target";
    rich.xattr = "old-xattr";
    rich.custom_props["old"] = "value";
    rich.mode_valid = rich.uid_valid = rich.gid_valid = true;
    rich.mode = 0100644;
    rich.size = rich.atime = rich.ctime = rich.mtime = 99;
    ASSERT_EQ(iface().add_item(rich), 0);
  }
  // Only the old generation is emptied, so the records are first moved there; the changes below
  // then go into a fresh current one.
  peer().swap_generations();
  peer().delete_cached_items(peer().old_cache());
  peer().delete_cached_items(peer().old_par_cache());

  // Each operation leaves its own dtime: an add sets 0, an update leaves -1 and a delete keeps the
  // caller's value.
  const struct {
    op kind;
    index_iface_props props;
    index_iface_props::ops stored_as;
    long long stored_dtime;
  } cases[] = {{op::add, change("A"), index_iface_props::IDX_OP_ADD, 0},
               {op::update, change("U"), index_iface_props::IDX_OP_UPD, -1},
               {op::del, deletion("D"), index_iface_props::IDX_OP_DEL, deletion("D").dtime}};
  for (const auto& c : cases) {
    ASSERT_EQ(run(iface(), c.kind, c.props), 0);
    // The expected record is the caller's input plus the three fields set on storing, so any value
    // carried over from the OLD records makes the texts differ.
    index_iface_props want = c.props;
    want.idx_ops = c.stored_as;
    want.dtime = c.stored_dtime;
    want.vtime_sec = want.vtime / 1000000000LL;
    EXPECT_EQ(props_text(*peer().cur_cache()->last->props), props_text(want));
  }
}

// A pending add followed by two updates stays one record, still marked as an add, while the
// journal gains a line for each call.
TEST_F(mutation, updates_of_a_pending_version_merge_and_journal_every_time) {
  ASSERT_EQ(iface().add_item(change("G")), 0);
  index_iface_props u1 = change("G");
  u1.parent_guid.clear();
  u1.size = 10;
  u1.mtime = 1;
  index_iface_props u2 = u1;
  u2.size = 20;
  // -1 means not given, so the merge must keep the 1 from the first update instead of overwriting
  // it.
  u2.mtime = -1;
  u2.custom_props["k"] = "v";
  ASSERT_EQ(iface().update_item(u1), 0);
  ASSERT_EQ(iface().update_item(u2), 0);
  ASSERT_EQ(pending(), 1);
  const index_iface_props& merged = *peer().cur_cache()->first->props;
  EXPECT_EQ(merged.idx_ops, index_iface_props::IDX_OP_ADD);
  EXPECT_EQ(merged.size, 20);
  EXPECT_EQ(merged.mtime, 1);
  EXPECT_EQ(merged.custom_props.at("k"), "v");
  std::vector<std::string> lines = journal_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("*??|<UPD>|", 0), 0u);
  EXPECT_NE(lines[1].find("|<FS>10|"), std::string::npos);
  EXPECT_NE(lines[2].find("|<FS>20|"), std::string::npos);
  // The second update gave no mtime, so the 1 in its line shows that the journal records the
  // merged state, not just the caller's fields.
  EXPECT_NE(lines[2].find("|<MTIME>1|"), std::string::npos);
  EXPECT_EQ(peer().cur_par_cache()->count, 1);
}

// Merging looks at the current generation only. The same guid pending in the old one is left alone
// and the update becomes a record of its own.
TEST_F(mutation, update_pending_only_in_the_old_generation_is_a_new_record) {
  ASSERT_EQ(iface().add_item(change("G")), 0);
  peer().swap_generations();
  index_iface_props u = change("G");
  u.parent_guid.clear();
  ASSERT_EQ(iface().update_item(u), 0);
  ASSERT_EQ(pending(), 1);
  EXPECT_EQ(peer().cur_cache()->first->props->idx_ops, index_iface_props::IDX_OP_UPD);
  EXPECT_EQ(peer().cur_par_cache()->count, 0);  // no parent given: no parent entry
  ASSERT_EQ(iface().update_item(change("H")), 0);
  EXPECT_EQ(peer().cur_par_cache()->count, 1);
}

// Above the threshold the delay is count / threshold * (count - threshold), cut to whole
// milliseconds: 1100 over 1000 gives 1.1 * 100 = 110, and 3000 gives 3 * 2000 = 6000. At or below
// it the delay is 0. A threshold of 0 gives the count itself.
TEST_F(mutation, throttle_figures) {
  struct {
    uint32_t c;
    int n;
    int delay;
  } const cases[] = {{1000, 999, 0},  {1000, 1000, 0},     {1000, 1001, 1},       {1000, 1100, 110},
                     {1000, 1500, 750}, {1000, 2000, 2000}, {1000, 3000, 6000},    {0, 5, 5},
                     {0, 0, 0},       {7, 3, 0},           {1u << 31, INT_MAX, 0}};
  for (const auto& c : cases) {
    peer().flush_after_count() = c.c;
    peer().cur_cache()->count = c.n;
    EXPECT_EQ(peer().calc_throttle_delay(), c.delay) << c.c << " " << c.n;
  }
  // The counts above were set by hand with no records behind them, so the count is put back to
  // match the empty list before teardown.
  peer().cur_cache()->count = 0;
}

TEST_F(small_mutation, flush_trigger_fires_from_the_threshold_on_and_the_caller_waits) {
  ScopedLogCapture capture(6);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(iface().add_item(change("G" + std::to_string(i))), 0);
  EXPECT_FALSE(capture.log().contains("notifying flush thread"));
  // The fourth change meets the threshold exactly: the flush thread is notified, but with an
  // excess of 0 the caller is not delayed.
  ASSERT_EQ(iface().add_item(change("G4")), 0);
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: notifying flush thread, num_items [4], flush_after_count [4]."));
  EXPECT_EQ(peer().stats().delay_ms, 0u);
  ASSERT_EQ(iface().delete_item(deletion("G5")), 0);  // 5 pending: 5/4 * 1 = 1 ms
  EXPECT_TRUE(capture.log().contains("num_items [5], flush_after_count [4]."));
  EXPECT_EQ(peer().stats().delay_ms, 1u);
  std::map<std::string, std::string> counters;
  iface().get_counters(counters);
  EXPECT_EQ(counters["index.adds"], "4");
  EXPECT_EQ(counters["index.deletes"], "1");
  EXPECT_EQ(counters["index.delay_ms"], "1");
}

// Each round stores one good record and then fails one. Afterwards both caches, the file and the
// byte count must stand as they did after the good record.
TEST_F(mutation, failed_journal_write_is_undone_and_later_changes_refused) {
  struct fault_case {
    const char* name;
    std::function<void(const std::string&)> arm;
    int code;
  };
  const std::vector<fault_case> cases = {
      {"short write", [](const std::string& f) { fault_seam::ArmShortWrite(1, 10, f); }, EIO},
      {"EIO", [](const std::string& f) { fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, EIO, f); }, EIO},
      {"ENOSPC", [](const std::string& f) { fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, ENOSPC, f); }, ENOSPC},
  };
  ScopedLogCapture capture(-1);
  int n = 0;
  for (const fault_case& c : cases) {
    std::vector<std::string> before = journal_lines();
    int cached = pending();
    ASSERT_EQ(iface().add_item(change("ok" + std::to_string(n++))), 0) << c.name;
    // Armed after the good add, so that the failing one is the write that meets the fault.
    c.arm("collect_file_0000000001");
    index_iface_props failing = change("failing");
    EXPECT_EQ(iface().add_item(failing), c.code) << c.name;
    // Confirms that the error came from the armed fault and not from some other refusal with the
    // same code.
    EXPECT_EQ(fault_seam::FiredCount(), 1) << c.name;
    fault_seam::Disarm();
    // cached was read before the good add, so the one extra is that record and the failing one has
    // been taken out again.
    EXPECT_EQ(pending(), cached + 1) << c.name;
    EXPECT_EQ(peer().cur_par_cache()->count, cached + 1) << c.name;
    EXPECT_EQ(peer().find_item_with_key(peer().cur_cache(), "failing"), nullptr) << c.name;
    std::string text = journal_text();
    EXPECT_EQ(text.back(), '\n') << c.name;  // whole lines only
    EXPECT_EQ(journal_lines().size(), before.size() + 1) << c.name;
    EXPECT_EQ(peer().journal_bytes(), text.size()) << c.name;
    EXPECT_TRUE(peer().reject_changes()) << c.name;
    // EIO even after the ENOSPC case, because this refusal comes from the reject flag and not from
    // a write.
    EXPECT_EQ(iface().add_item(change("next")), EIO) << c.name;
    EXPECT_EQ(iface().delete_item(deletion("next")), EIO) << c.name;
    peer().reject_changes() = false;  // as a successful flush would
  }
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: Error: partial write, requested ["));
  EXPECT_TRUE(capture.log().contains("INDEX_IFACE: Error: write file ["));
  // The journal goes on with whole lines after the cut.
  ASSERT_EQ(iface().add_item(change("after")), 0);
  EXPECT_EQ(journal_lines().back().find("*??|<ADD>|"), 0u);
  // One good line from each of the three rounds plus this last add.
  EXPECT_EQ(journal_lines().size(), 4u);
}

// A refused update leaves nothing behind: neither a new record nor the fields of a merge, which would
// otherwise reach the index server with the pending record although the caller was told it failed.
TEST_F(mutation, failed_update_journal_write_undoes_a_merge_and_drops_a_new_record) {
  ScopedLogCapture quiet(-1);
  ASSERT_EQ(iface().add_item(change("G")), 0);
  // Saved because the update below changes the path; the undo must restore this number along with
  // the visible fields.
  const uint64_t path_seq = peer().cur_cache()->first->path_seq;
  index_iface_props u = change("G");
  u.size = 99;
  u.path = "/dir/G-moved";
  u.custom_props["k"] = "v";
  fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, EIO, "collect_file");
  EXPECT_EQ(iface().update_item(u), EIO);
  const index_iface_props& kept = *peer().cur_cache()->first->props;
  EXPECT_EQ(kept.idx_ops, index_iface_props::IDX_OP_ADD);
  EXPECT_EQ(kept.size, -1);
  EXPECT_EQ(kept.path, "/dir/G");
  EXPECT_TRUE(kept.custom_props.empty());
  EXPECT_EQ(peer().cur_cache()->first->path_seq, path_seq);
  // The first failure set this flag. Left on, it would refuse the next update before any journal
  // write, with the same EIO, and the new-record case would go untested.
  peer().reject_changes() = false;
  fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, EIO, "collect_file");
  EXPECT_EQ(iface().update_item(change("NEW")), EIO);
  EXPECT_EQ(pending(), 1);
  EXPECT_EQ(peer().cur_par_cache()->count, 1);
  // Only the line of the first add remains, so neither failed update left any text behind.
  EXPECT_EQ(journal_lines().size(), 1u);
  std::map<std::string, std::string> counters;
  iface().get_counters(counters);
  EXPECT_EQ(counters["index.updates"], "0");
}

// The cache holds a rename from /a to /b, and was_path_renamed returns 0 while that entry exists
// and 1 once it is gone.
TEST_F(mutation, delete_forgets_a_rename_to_its_path) {
  index_iface_props moved = change("G");
  moved.path = "/b";
  moved.ctime = 1;
  ASSERT_EQ(peer().add_to_rename_cache(moved, "/a"), 0);
  index_iface_browse_fields f;
  f.path = "/a";
  // A delete elsewhere comes first, to show that a deletion does not simply clear the whole rename
  // cache.
  index_iface_props other = deletion("H");
  other.path = "/elsewhere";
  ASSERT_EQ(iface().delete_item(other), 0);
  EXPECT_EQ(peer().was_path_renamed(f), 0);
  index_iface_props gone = deletion("G");
  gone.path = "/b";
  ASSERT_EQ(iface().delete_item(gone), 0);
  EXPECT_EQ(peer().was_path_renamed(f), 1);
  EXPECT_EQ(peer().cur_cache()->last->props->idx_ops, index_iface_props::IDX_OP_DEL);
}

}  // namespace
