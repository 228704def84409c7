// The change caches: hash and bucket count, list and bucket integrity, lookups, merge and replay
// insertion, the scope guard, the parent keys that a merge must not disturb.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "iface_peer.h"
#include "log_capture.h"
#include "mem_cache.h"
#include "props_text.h"

namespace {

using ops = index_iface_props::ops;

// The caller gets a raw heap record and must pass it on: add() hands it to the cache, while a test
// that takes a record out again has to delete it or hold it in a unique_ptr. Everything not passed
// in is the same for each record, such as vtime 100 and parent "P", so two records differ just
// where a test says so.
index_iface_props* record(const std::string& guid, const std::string& version, const std::string& path = "",
                          index_iface_time_t vtime = 100, ops op = index_iface_props::IDX_OP_ADD) {
  auto* p = new index_iface_props();
  p->object_guid = guid;
  p->version_guid = version;
  p->path = path;
  p->vtime = vtime;
  p->idx_ops = op;
  p->parent_guid = "P";
  return p;
}

// Runs the caches without init(): the constructor builds an index_iface on a share path that need
// not exist and sets up the caches through the peer. The tests then call the cache methods
// directly, so no index server takes part.
class mem_cache : public ::testing::Test {
 protected:
  // The flush count of 8 does not limit what a test may insert: insert_to_cache is called directly
  // here, and the bucket tests below hold thousands of records in one cache.
  explicit mem_cache(uint32_t flush_after_count = 8, bool case_sensitive = true)
      : args_(index_iface_peer::make_args("/nonexistent", "share", nullptr, 12, flush_after_count)) {
    args_.caseSensitiveSearch = case_sensitive;
    iface_ = std::make_unique<index_iface>(args_);
    peer_ = std::make_unique<index_iface_peer>(*iface_);
    // A fatal ASSERT returns from its function and does not compile in a constructor, so a failed
    // set-up is reported here but the test body still runs.
    EXPECT_EQ(peer_->set_up_caches(), 0);
  }
  index_iface_peer& peer() { return *peer_; }
  index_iface_peer::cache* cur() { return peer_->cur_cache(); }
  // Inserts into the current item cache, which then owns the record.
  index_iface_props* add(index_iface_props* p) {
    EXPECT_EQ(peer_->insert_to_cache(cur(), p->object_guid.c_str(), p), 0);
    return p;
  }
  // Builds a selector for one object. With a null version the time window decides which version
  // matches; with a version given, that version decides and upper has no effect.
  index_iface_browse_fields by_guid(const char* guid, index_iface_time_t upper, const char* version = nullptr) {
    index_iface_browse_fields f;
    f.object_guid = guid;
    f.version_guid = version;
    f.real_before_time = upper;
    return f;
  }

  // The order of these members matters: they are destroyed from last to first, so the peer goes
  // before the index_iface it refers to, and the arguments go last.
  index_iface::args args_;
  std::unique_ptr<index_iface> iface_;
  std::unique_ptr<index_iface_peer> peer_;
};

// TEST_F default-constructs its fixture, so the other case setting needs a class of its own rather
// than an argument in the test.
class case_insensitive_cache : public mem_cache {
 protected:
  case_insensitive_cache() : mem_cache(8, false) {}
};

// Random GUID texts, as a file server makes them.
std::vector<std::string> random_guids(size_t n, unsigned seed) {
  // The seed is fixed by the caller and the generator's sequence is defined by the standard, so
  // each run sees the same keys and a failure can be repeated.
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  // A text takes 8 + 4 + 4 + 4 + 12 digits and 4 dashes, 36 characters, and a terminator: 37 of
  // the 40 bytes.
  char text[40];
  for (size_t i = 0; i < n; ++i) {
    uint64_t a = rng(), b = rng();
    // Cuts the two 64-bit draws into 32 + 16 + 16 and 16 + 48 bits, so every random bit ends up in
    // the text and no two groups repeat each other.
    snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
             static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xffff,
             static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xffffffffffffULL));
    out.emplace_back(text);
  }
  return out;
}

// Counts the distinct buckets the keys fall in: each key marks its bucket, and keys that share one
// count once. The range check is an EXPECT because a fatal assertion cannot be used in a function
// that returns a value.
size_t buckets_used(const std::vector<std::string>& keys, int num_buckets) {
  std::vector<bool> used(static_cast<size_t>(num_buckets));
  for (const std::string& k : keys) {
    int b = calc_hash(k.data(), static_cast<int>(k.size()), num_buckets);
    EXPECT_TRUE(b >= 0 && b < num_buckets) << k;
    used[static_cast<size_t>(b)] = true;
  }
  return static_cast<size_t>(std::count(used.begin(), used.end(), true));
}

TEST(cache_hash, spreads_keys_over_every_bucket_and_reads_every_byte) {
  // As many random GUIDs as buckets fill about 63 % of them; a hash of a few bytes, or of their sum,
  // fills a few hundred whatever the bucket count.
  for (int n : {1024, 65536}) {
    // The bound of one half leaves room below the expected share: with 1024 keys about 647 buckets
    // are filled, and 513 are enough to pass.
    EXPECT_GT(buckets_used(random_guids(static_cast<size_t>(n), 7), n), static_cast<size_t>(n) / 2) << n;
  }
  // Keys that differ in one byte only, at any position, still spread.
  const std::string base = "3f2a9c1e-0000-4000-8000-00000000a0b1";
  // Each round makes 16 keys that are equal except at one position, the dashes included. A hash
  // that skipped that byte would put all 16 in one bucket; with 2^20 buckets, at least 13
  // different ones are required, which allows for a few chance collisions.
  for (size_t at = 0; at < base.size(); ++at) {
    std::vector<std::string> keys;
    for (char c : std::string("0123456789abcdef")) {
      keys.push_back(base);
      keys.back()[at] = c;
    }
    EXPECT_GT(buckets_used(keys, 1 << 20), 12u) << at;
  }
  EXPECT_EQ(calc_hash("anything", 8, 1), 0);
  // The bucket count is rounded down to a power of two: 1000 gives 512, and both 1025 and 1500
  // give 1024. Zero and negative counts come back unchanged.
  const std::pair<int, int> counts[] = {{1000, 512}, {1, 1}, {1024, 1024}, {1025, 1024}, {1500, 1024}, {0, 0}, {-4, -4}};
  for (const auto& c : counts) EXPECT_EQ(calc_hash_buckets(c.first), c.second) << c.first;
}

// Compares the cache with a plain vector after each of 400 random steps. The object GUIDs come
// from just 20 values while each version is new, so many records share a key and removal has to
// pick the right one among them.
TEST_F(mem_cache, list_and_buckets_stay_whole_through_inserts_and_removals) {
  std::mt19937 rng(7);
  std::vector<index_iface_props*> mirror;  // what the insertion-order list must hold, oldest first
  std::vector<std::unique_ptr<index_iface_props>> removed;
  for (int step = 0; step < 400; ++step) {
    // About one step in three removes, so the cache grows on the whole and removals meet both
    // short and long lists. An empty mirror forces an insertion.
    bool remove = !mirror.empty() && rng() % 3 == 0;
    if (remove) {
      // Newest half the time (the undo case), otherwise anywhere.
      size_t at = rng() % 2 ? mirror.size() - 1 : rng() % mirror.size();
      index_iface_props* p = mirror[at];
      // The key leads to the bucket and the record's address tells which entry is meant, as
      // several records may have the same GUID.
      peer().rm_item_from_cache(cur(), p->object_guid.c_str(), p);
      // The removed records live until the test ends, so a new record cannot get the address of an
      // old one and the pointer comparison below cannot match by accident.
      removed.emplace_back(p);  // removal leaves the record with the caller
      mirror.erase(mirror.begin() + static_cast<long>(at));
    } else {
      mirror.push_back(add(record("G" + std::to_string(rng() % 20), "V" + std::to_string(step))));
    }
    std::vector<index_iface_peer::item*> got = peer().entries(cur());
    ASSERT_EQ(got.size(), mirror.size()) << "step " << step;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i]->props, mirror[i]) << "step " << step;
  }
  // A removal that matches nothing changes nothing.
  index_iface_props stranger;
  // The key may well be in the cache, but the address is not that of a cached record, so the
  // removal must leave the entries with that key alone.
  stranger.object_guid = "G1";
  peer().rm_item_from_cache(cur(), "G1", &stranger);
  EXPECT_EQ(peer().entries(cur()).size(), mirror.size());
}

TEST_F(mem_cache, empty_or_null_keys_are_refused) {
  ScopedLogCapture capture(-1);
  // A refused record stays with the caller. This one is on the stack, so the cache must not keep
  // it: it would later free memory that did not come from the heap.
  index_iface_props p;
  EXPECT_EQ(peer().insert_to_cache(cur(), "", &p), 1);
  EXPECT_EQ(peer().insert_to_cache(cur(), nullptr, &p), 1);
  EXPECT_EQ(capture.log().count("is invalid or key[0] is 0."), 2);
  EXPECT_EQ(cur()->count, 0);
  EXPECT_EQ(cur()->first, nullptr);
}

TEST_F(mem_cache, key_lookups_find_the_newest_match) {
  index_iface_props* older = add(record("G", "V1", "", 100));
  index_iface_props* newer = add(record("G", "V2", "", 200));
  add(record("H", "V1", "", 150));
  EXPECT_EQ(peer().find_item_with_key(cur(), "G")->props, newer);
  EXPECT_EQ(peer().find_item_with_key_and_version(cur(), "G", "V1")->props, older);
  EXPECT_EQ(peer().find_item_with_key_and_version(cur(), "G", "V3"), nullptr);
  EXPECT_EQ(peer().find_item_with_key(cur(), "nothing"), nullptr);

  // The upper bound is inclusive: 200 finds V2, 199 falls back to V1, 100 still finds V1 and 99
  // finds nothing. In the last row an after_time of 1 shuts out both records although their vtimes
  // are 100 and 200, as that bound is in seconds and vtime in nanoseconds.
  struct {
    index_iface_time_t upper;
    long long after;
    index_iface_props* want;
  } const windows[] = {{200, 0, newer}, {199, 0, older}, {100, 0, older}, {99, 0, nullptr}, {1000, 1, nullptr}};
  for (const auto& w : windows) {
    index_iface_browse_fields f = by_guid("G", w.upper);
    f.after_time = w.after;
    index_iface_peer::item* hit = peer().find_item_with_key(cur(), f, 1, w.upper);
    EXPECT_EQ(hit ? hit->props : nullptr, w.want) << w.upper;
  }
  // A version in the selector replaces the time window.
  EXPECT_EQ(peer().find_item_with_key(cur(), by_guid("G", 0, "V2"), 1, 0)->props, newer);
}

TEST_F(mem_cache, path_lookups_scan_every_record) {
  index_iface_props* a = add(record("G1", "V1", "/A/b", 100));
  add(record("G2", "V2", "/c", 100));
  index_iface_browse_fields f;
  f.path = "/A/b";
  // With a version set the upper bound is not applied: the record's vtime of 100 lies above the 0
  // passed in and it is still found.
  f.version_guid = "V1";
  EXPECT_EQ(peer().find_item_with_path(cur(), f, 0)->props, a);
  f.path = "/a/B";
  EXPECT_EQ(peer().find_item_with_path(cur(), f, 0), nullptr);
  // Without a version the time window decides again, inclusive at its end: a bound of 100 finds
  // the record and 99 does not.
  f.version_guid = nullptr;
  f.path = "/A/b";
  EXPECT_EQ(peer().find_item_with_path(cur(), f, 100)->props, a);
  EXPECT_EQ(peer().find_item_with_path(cur(), f, 99), nullptr);
}

TEST_F(case_insensitive_cache, paths_and_versions_compare_without_case_but_children_with_it) {
  index_iface_props* a = add(record("G1", "Vx", "/A/b", 100));
  add(record("G2", "V2", "/a/x", 100));
  index_iface_browse_fields f;
  f.path = "/a/B";
  // Path and version each differ from the record's in case, so the hit needs both comparisons to
  // ignore it.
  f.version_guid = "VX";
  EXPECT_EQ(peer().find_item_with_path(cur(), f, 0)->props, a);
  EXPECT_EQ(peer().find_child_with_path(cur(), "/A"), 0);  // "/A/b"
  // Here 0 means a child was found and 2 that there is none; the question over both generations
  // further down answers 1 for none.
  EXPECT_EQ(peer().find_child_with_path(cur(), "/X"), 2);
}

// Neither of the first two records is a child of "/d": "/d/x/y" lies one level too deep, and
// "/dx/y" shares the leading letters but not the slash after them. A test on the prefix alone
// would take both.
TEST_F(mem_cache, child_test_takes_direct_children_only) {
  add(record("G1", "V", "/d/x/y"));
  add(record("G2", "V", "/dx/y"));
  EXPECT_EQ(peer().find_child_with_path(cur(), "/d"), 2);
  add(record("G3", "V", "/d/x"));
  EXPECT_EQ(peer().find_child_with_path(cur(), "/d"), 0);
  EXPECT_EQ(peer().find_child_with_path(cur(), "/d/x"), 0);
  EXPECT_EQ(peer().find_child_with_path(cur(), "/d/x/y"), 2);
  // The empty string stands for the root here, whose direct children are paths of one component
  // such as "/top".
  EXPECT_EQ(peer().find_child_with_path(cur(), ""), 2);  // no one-component path yet
  add(record("G4", "V", "/top"));
  EXPECT_EQ(peer().find_child_with_path(cur(), ""), 0);
}

TEST_F(mem_cache, generation_wide_questions_look_at_both_generations) {
  index_iface_browse_fields f;
  f.object_guid = "DIR";
  EXPECT_EQ(peer().find_in_par_cache_by_guid(f), 1);
  // Entries of a parent cache have a key and no record, hence the null.
  EXPECT_EQ(peer().insert_to_cache(peer().cur_par_cache(), "DIR", nullptr), 0);
  add(record("G1", "V", "/d/x"));
  EXPECT_EQ(peer().find_in_par_cache_by_guid(f), 0);
  EXPECT_EQ(peer().find_child_in_cache_by_path("/d"), 0);
  // What was current is now old, and the caches that became current are empty. The next answers
  // therefore come from the old generation, and emptying it makes both questions answer 1.
  peer().swap_generations();
  EXPECT_EQ(peer().find_in_par_cache_by_guid(f), 0);
  EXPECT_EQ(peer().find_child_in_cache_by_path("/d"), 0);
  EXPECT_EQ(peer().find_child_in_cache_by_path("/e"), 1);
  peer().delete_cached_items(peer().old_cache());
  peer().delete_cached_items(peer().old_par_cache());
  EXPECT_EQ(peer().find_in_par_cache_by_guid(f), 1);
  EXPECT_EQ(peer().find_child_in_cache_by_path("/d"), 1);
}

// The entry needs its own copy of the key. The parent GUID it was inserted under belongs to a
// record that a merge may rewrite, and an entry that merely pointed there would end up with a
// changed or freed key in the bucket of the old one, where neither lookup nor removal finds it.
TEST_F(mem_cache, parent_entry_keeps_its_key_when_a_merge_rewrites_the_parent) {
  index_iface_props* p = add(record("G", "V"));
  p->parent_guid = "PARENT-ONE";
  ASSERT_EQ(peer().insert_to_cache(peer().cur_par_cache(), p->parent_guid.c_str(), nullptr), 0);
  index_iface_props change;
  change.parent_guid = "PARENT-TWO-WHICH-IS-LONG-ENOUGH-TO-LIVE-ON-THE-HEAP";
  copy_valid_props(change, *p);
  EXPECT_NE(peer().find_item_with_key(peer().cur_par_cache(), "PARENT-ONE"), nullptr);
  EXPECT_EQ(peer().find_item_with_key(peer().cur_par_cache(), change.parent_guid.c_str()), nullptr);
  peer().entries(peer().cur_par_cache());  // every entry still sits in its key's bucket
  // The null matches the entry's missing record, so the key alone decides which parent entry goes.
  peer().rm_item_from_cache(peer().cur_par_cache(), "PARENT-ONE", nullptr);
  EXPECT_EQ(peer().cur_par_cache()->count, 0);
}

// Puts 360 keys, 60 of each length, into the parent cache, reads them back, removes a third,
// empties the cache and starts over, three times.
TEST_F(mem_cache, parent_keys_of_any_length_are_kept_through_removal_emptying_and_reuse) {
  // Around the entry's own key room and well past it; the generations reuse the emptied entries.
  const size_t lengths[] = {1, 36, 39, 40, 41, 200};
  for (int generation = 0; generation < 3; ++generation) {
    std::vector<std::string> keys;
    for (size_t len : lengths)
      for (int i = 0; i < 60; ++i) keys.push_back(std::string(len - 1, static_cast<char>('a' + i % 26)) + "#");
    // Writes the generation's digit into each key at a moving position. The longer keys thereby
    // differ from each other and from those of the previous generation, so a leftover text in a
    // reused entry would show up. The 60 keys of length 1 all become the same digit and cover
    // duplicates.
    for (size_t i = 0; i < keys.size(); ++i) keys[i][i % keys[i].size()] = static_cast<char>('0' + generation);
    for (const std::string& k : keys)
      ASSERT_EQ(peer().insert_to_cache(peer().cur_par_cache(), k.c_str(), nullptr), 0);
    ASSERT_EQ(peer().entries(peer().cur_par_cache()).size(), keys.size());
    for (const std::string& k : keys) {
      index_iface_peer::item* it = peer().find_item_with_key(peer().cur_par_cache(), k.c_str());
      ASSERT_NE(it, nullptr) << k;
      // key1_len leaves out the terminator, so the comparison catches a key that was cut short as
      // well as one with the wrong text.
      EXPECT_EQ(std::string(it->key1, static_cast<size_t>(it->key1_len)), k);
    }
    for (size_t i = 0; i < keys.size(); i += 3)
      peer().rm_item_from_cache(peer().cur_par_cache(), keys[i].c_str(), nullptr);
    // Indexes 0, 3, 6 and so on are removed: (360 + 2) / 3 = 120 entries, which leaves 240. A
    // removal must take out one entry at a time, even among the equal one-character keys, or the
    // count would be off.
    EXPECT_EQ(peer().entries(peer().cur_par_cache()).size(), keys.size() - (keys.size() + 2) / 3);
    peer().delete_cached_items(peer().cur_par_cache());
    EXPECT_TRUE(peer().entries(peer().cur_par_cache()).empty());
    EXPECT_EQ(peer().find_item_with_key(peer().cur_par_cache(), keys.back().c_str()), nullptr);
  }
}

// Sets every field it can in the source, then builds the expected result from the source and puts
// back the fields the target must keep. A new field belongs in this list too, on the side where
// copy_valid_props leaves it.
TEST(copy_valid_props, copies_set_fields_and_keeps_identity) {
  index_iface_props src;
  src.idx_ops = index_iface_props::IDX_OP_DEL;
  src.name = "n";
  src.path = "/new";
  src.version_guid = "V2";
  src.object_guid = "O2";
  src.parent_guid = "P2";
  src.mode_valid = src.uid_valid = src.gid_valid = true;
  src.mode = 1;
  src.uid = 2;
  src.gid = 3;
  src.size = -2;
  src.atime = 4;
  src.ctime = 5;
  src.mtime = 6;
  src.dtime = 7;
  src.vtime = 8;
  src.vtime_sec = 9;
  src.extent_present = 10;
  src.extent_size = 11;
  src.extent_number = 12;
  src.is_extent = 1;
  src.link_target = "/l";
  src.xattr = "x";
  src.opaque1 = 13;
  src.opaque2 = 14;
  src.opaque3 = 15;
  src.custom_props = {{"a", "new"}, {"b", "2"}};

  index_iface_props dst;
  dst.idx_ops = index_iface_props::IDX_OP_ADD;
  dst.object_guid = "O1";
  dst.vtime = 100;
  dst.vtime_sec = 1;
  dst.is_extent = 0;
  dst.custom_props = {{"a", "old"}, {"keep", "k"}};
  index_iface_props want = src;
  want.idx_ops = dst.idx_ops;
  want.name = dst.name;
  want.object_guid = dst.object_guid;
  want.vtime = dst.vtime;
  want.vtime_sec = dst.vtime_sec;
  want.is_extent = dst.is_extent;
  want.opaque1 = dst.opaque1;
  want.opaque2 = dst.opaque2;
  want.opaque3 = dst.opaque3;
  // The custom properties are merged key by key: "a" takes the new value, "b" is added, and
  // "keep", which the source lacks, survives.
  want.custom_props = {{"a", "new"}, {"b", "2"}, {"keep", "k"}};
  copy_valid_props(src, dst);
  EXPECT_EQ(props_text(dst), props_text(want));

  // Nothing set: nothing changes (mode 0 without its flag is not set).
  index_iface_props unset;
  unset.mode = 0;
  index_iface_props before = dst;
  copy_valid_props(unset, dst);
  EXPECT_EQ(props_text(dst), props_text(before));
}

// Replay has its own way of merging an update into a pending change, so it is held against
// copy_valid_props, which defines the result. A field handled in one of them must be handled alike
// in the other.
TEST_F(mem_cache, a_replayed_update_merges_every_field_as_copy_valid_props_does) {
  index_iface_props pending;
  pending.idx_ops = index_iface_props::IDX_OP_ADD;
  pending.object_guid = "O";
  pending.version_guid = "V";
  pending.path = "/a";
  pending.parent_guid = "P";
  pending.size = 1;
  pending.mtime = 2;
  pending.vtime = 3;
  pending.link_target = "/l";
  pending.custom_props = {{"a", "old"}, {"keep", "k"}};
  index_iface_props upd;
  upd.idx_ops = index_iface_props::IDX_OP_UPD;
  upd.object_guid = "O";
  upd.version_guid = "V";
  upd.path = "/moved/to/a/path/longer/than/a/short/string/holds";
  upd.parent_guid = "Q";
  upd.mode_valid = upd.uid_valid = upd.gid_valid = true;
  upd.mode = 0100600;
  upd.uid = 7;
  upd.gid = 8;
  upd.size = 5;
  upd.atime = 9;
  upd.ctime = 10;
  upd.mtime = 11;
  upd.dtime = 12;
  upd.vtime = 13;
  upd.extent_present = 1;
  upd.extent_size = 14;
  upd.extent_number = 15;
  upd.xattr = "x";
  upd.link_target = "/m";
  upd.custom_props = {{"a", "new"}, {"b", "2"}};
  index_iface_props want = pending;
  copy_valid_props(upd, want);

  ASSERT_EQ(peer().insert_props_to_cache(cur(), pending), 0);
  ASSERT_EQ(peer().insert_props_to_cache(cur(), upd), 0);
  // The same object and version are already pending, so the update goes into that entry and adds
  // none of its own.
  ASSERT_EQ(cur()->count, 1);
  const index_iface_props& merged = *cur()->first->props;
  EXPECT_EQ(props_text(merged), props_text(want));
  const std::map<std::string, std::string> props = {{"a", "new"}, {"b", "2"}, {"keep", "k"}};
  EXPECT_EQ(merged.custom_props, props);
  EXPECT_EQ(merged.path, upd.path);
  EXPECT_EQ(merged.vtime, 3);  // the version time stays the pending change's
  // The entry is still found under its key and version.
  EXPECT_EQ(peer().find_item_with_key_and_version(cur(), "O", "V"), cur()->first);
}

TEST_F(mem_cache, replay_insertion_merges_updates_and_renames_into_pending_versions) {
  index_iface_props add_line;
  add_line.idx_ops = index_iface_props::IDX_OP_ADD;
  add_line.object_guid = "O";
  add_line.version_guid = "V";
  add_line.size = 1;
  ASSERT_EQ(peer().insert_props_to_cache(cur(), add_line), 0);

  index_iface_props upd = add_line;
  upd.idx_ops = index_iface_props::IDX_OP_UPD;
  upd.size = 2;
  upd.mtime = 3;
  ASSERT_EQ(peer().insert_props_to_cache(cur(), upd), 0);
  ASSERT_EQ(cur()->count, 1);
  EXPECT_EQ(cur()->first->props->idx_ops, index_iface_props::IDX_OP_ADD);
  EXPECT_EQ(cur()->first->props->size, 2);
  EXPECT_EQ(cur()->first->props->mtime, 3);

  index_iface_props ren = add_line;
  ren.idx_ops = index_iface_props::IDX_OP_REN;
  ren.path = "/moved";
  ASSERT_EQ(peer().insert_props_to_cache(cur(), ren), 0);
  ASSERT_EQ(cur()->count, 1);
  // Still an add, as after a live rename: the index server has never seen this version.
  EXPECT_EQ(cur()->first->props->idx_ops, index_iface_props::IDX_OP_ADD);
  EXPECT_EQ(cur()->first->props->path, "/moved");

  // A match needs both GUIDs: the object is pending as version V, but W is a version of its own
  // and gets a second entry.
  index_iface_props other = upd;
  other.version_guid = "W";  // no pending version: inserted as it is
  ASSERT_EQ(peer().insert_props_to_cache(cur(), other), 0);
  index_iface_props del = add_line;
  del.idx_ops = index_iface_props::IDX_OP_DEL;
  // The version is pending as an add, yet the delete gets an entry after it. Folding the two
  // together would lose the order in which they have to reach the index server.
  ASSERT_EQ(peer().insert_props_to_cache(cur(), del), 0);  // never merged
  index_iface_props none = add_line;
  none.idx_ops = index_iface_props::IDX_OP_NONE;
  ASSERT_EQ(peer().insert_props_to_cache(cur(), none), 0);  // ignored
  // Holds pointers to the entries, not copies. The rename below is merged in place, so all[1]
  // shows its result without a second call.
  std::vector<index_iface_peer::item*> all = peer().entries(cur());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]->props->version_guid, "W");
  EXPECT_EQ(all[1]->props->idx_ops, index_iface_props::IDX_OP_UPD);

  // A rename replayed onto a pending update makes it a rename.
  index_iface_props ren_w = other;
  // The outcome depends on the pending operation: a rename leaves an add an add, but turns an
  // update into a rename with the new path.
  ren_w.idx_ops = index_iface_props::IDX_OP_REN;
  ren_w.path = "/w-moved";
  ASSERT_EQ(peer().insert_props_to_cache(cur(), ren_w), 0);
  ASSERT_EQ(peer().entries(cur()).size(), 3u);
  EXPECT_EQ(all[1]->props->idx_ops, index_iface_props::IDX_OP_REN);
  EXPECT_EQ(all[1]->props->path, "/w-moved");
  EXPECT_EQ(all[2]->props->idx_ops, index_iface_props::IDX_OP_DEL);
}

// The guard removes its entry at the end of the scope unless finalize() was called, so an early
// return between insertion and completion leaves no trace in the cache.
TEST_F(mem_cache, scope_guard_takes_back_an_unfinished_insertion) {
  auto owned = std::unique_ptr<index_iface_props>(record("G", "V"));
  {
    index_iface_cache_helper guard(iiface_access::state(*iface_), cur());
    // The test keeps ownership here. When the guard takes the entry back it must not free the
    // record, or the unique_ptr would free it a second time.
    ASSERT_EQ(guard.insert(owned.get()), 0);
    EXPECT_EQ(cur()->count, 1);
  }
  EXPECT_EQ(cur()->count, 0);  // not finalized: taken out, the record stays ours
  {
    index_iface_cache_helper guard(iiface_access::state(*iface_), cur());
    // Ownership passes to the cache this time, since the finalized entry stays there.
    ASSERT_EQ(guard.insert(owned.release()), 0);
    guard.finalize();
  }
  EXPECT_EQ(cur()->count, 1);
}

TEST_F(mem_cache, buckets_grow_with_a_backlog_and_shrink_back_when_emptied) {
  const int initial = cur()->bucket_count;
  const std::vector<std::string> keys = random_guids(5000, 11);
  for (const std::string& k : keys) add(record(k, "V"));
  // At least 2500 buckets for 5000 entries keep the average chain at two or fewer.
  EXPECT_GE(cur()->bucket_count, 5000 / 2);
  EXPECT_EQ(peer().entries(cur()).size(), keys.size());  // each entry sits in its key's bucket
  for (const std::string& k : keys) ASSERT_NE(peer().find_item_with_key(cur(), k.c_str()), nullptr) << k;
  // Of several records of one key, the newest is still found first after the buckets moved.
  index_iface_props* newest = add(record(keys[0], "V2"));
  // No key of these is a GUID text, so the record added last for keys[0] remains its newest.
  // Moving entries to other buckets must keep the order within a key, or an older version would be
  // found first.
  for (int i = 0; i < 5000; ++i) add(record("more-" + std::to_string(i), "V"));
  EXPECT_EQ(peer().find_item_with_key(cur(), keys[0].c_str())->props, newest);
  peer().delete_cached_items(cur());
  EXPECT_EQ(cur()->bucket_count, initial);
  EXPECT_TRUE(peer().entries(cur()).empty());
}

TEST_F(mem_cache, buckets_reserved_for_a_journal_hold_its_entries_without_growing_again) {
  const int initial = cur()->bucket_count;
  const std::vector<std::string> keys = random_guids(5000, 12);
  add(record(keys[0], "V"));  // an entry from before the reservation moves along
  // Reserves for the full 5000 keys, the one already inserted among them, so the 4999 insertions
  // that follow reach the reserved number exactly and must not trigger another growth.
  reserve_buckets(cur(), keys.size());
  const int reserved = cur()->bucket_count;
  EXPECT_GE(reserved, 5000 / 2);
  EXPECT_EQ(peer().find_item_with_key(cur(), keys[0].c_str())->props->version_guid, "V");
  for (size_t i = 1; i < keys.size(); ++i) add(record(keys[i], "V"));
  EXPECT_EQ(cur()->bucket_count, reserved);
  EXPECT_EQ(peer().entries(cur()).size(), keys.size());  // each entry sits in its key's bucket
  reserve_buckets(cur(), 1);  // never shrinks
  EXPECT_EQ(cur()->bucket_count, reserved);
  peer().delete_cached_items(cur());
  EXPECT_EQ(cur()->bucket_count, initial);
}

// Both records have vtime 100, so the time cannot decide and the order of insertion must. Twenty
// different GUIDs vary the buckets, as a search that went bucket by bucket would get some of them
// right by luck.
TEST_F(mem_cache, of_two_records_at_one_path_the_later_change_is_found) {
  // Whichever buckets the two objects' GUIDs fall in.
  for (const std::string& a : random_guids(20, 3)) {
    index_iface_props* gone = add(record(a, "Va", "/x", 100, index_iface_props::IDX_OP_DEL));
    index_iface_props* now = add(record("new-" + a, "Vb", "/x", 100));
    index_iface_browse_fields f;
    f.path = "/x";
    index_iface_peer::item* found = peer().find_item_with_path(cur(), f, 100);
    ASSERT_NE(found, nullptr) << a;
    EXPECT_EQ(found->props, now) << a;
    peer().rm_item_from_cache(cur(), now->object_guid.c_str(), now);
    // Removal hands the record back, so it is freed here, and after the call, because the key
    // passed in is the record's own text.
    delete now;
    found = peer().find_item_with_path(cur(), f, 100);
    ASSERT_NE(found, nullptr) << a;
    // With the newer record gone, the pending delete is found. The lookup does not filter by
    // operation, so its callers have to check idx_ops.
    EXPECT_EQ(found->props, gone) << a;
    // Empties the cache for the next GUID, as each round uses the same path.
    peer().delete_cached_items(cur());
  }
}

TEST_F(mem_cache, emptying_frees_everything_and_keeps_the_buckets) {
  for (int i = 0; i < 20; ++i) add(record("G" + std::to_string(i), "V"));
  peer().delete_cached_items(cur());
  EXPECT_EQ(cur()->count, 0);
  EXPECT_EQ(cur()->first, nullptr);
  EXPECT_NE(cur()->buckets, nullptr);
  EXPECT_TRUE(peer().entries(cur()).empty());
  index_iface_peer::cache never_allocated;
  peer().delete_cached_items(&never_allocated);  // does nothing
  // An emptied cache must take new records without being set up again.
  add(record("again", "V"));
  EXPECT_EQ(peer().entries(cur()).size(), 1u);
}

TEST_F(mem_cache, dump_lists_every_record_at_level_four) {
  add(record("G1", "V", "/a"));
  add(record("G2", "V", "/b"));
  {
    // The inner scope ends this capture before the next one starts at the higher level.
    ScopedLogCapture quiet(3);
    iface_->dump_caches();
    EXPECT_TRUE(quiet.log().lines().empty());
  }
  ScopedLogCapture capture(4);
  iface_->dump_caches();
  EXPECT_EQ(capture.log().count("INDEX_IFACE: items in cache"), 2);  // current and old
  // The operation is printed as its number: 1 is the IDX_OP_ADD that record() sets by default.
  EXPECT_EQ(capture.log().count("key1 [G1], key1_len [2], idx_ops [1], path [/a]"), 1);
  EXPECT_EQ(capture.log().count("key1 [G2]"), 1);
}

}  // namespace
