// The change caches: small intrusive hash tables of pending records.
//
// An item cache holds one entry per recorded change, keyed by the record's object_guid, and owns the
// record. A parent cache holds one entry per recorded change keyed by the changed item's parent_guid,
// without a record. Entries of equal keys all stay; the newest is found first. An insertion-order
// list (oldest first) holds exactly the entries of the buckets.
//
// No lock of its own: the owning interface's cl_lock guards every cache (readers for lookups, the
// writer for insertion, removal, merge and emptying).
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct index_iface_props;

namespace iiface_cache {

struct item {
  // The key text. Item-cache entries (props set) hold a copy of their record's object_guid, which
  // never changes while the entry lives, in inline_key when it fits (a GUID does): a lookup then
  // compares keys without reaching the record's text. A longer one is the record's object_guid
  // itself. Parent-cache entries (props null) always keep their own copy: a merge may rewrite the
  // parent_guid of the record they were made for, and the key of an entry that sits in a bucket
  // must neither change nor dangle. Their copy is inline_key when it fits, else heap_key.
  const char* key1 = nullptr;
  int key1_len = -1;               // -1 until the insertion computes it
  index_iface_props* props = nullptr;  // owned; null in parent caches
  // Buckets are linked one way: an insertion then writes no other entry, which a replay of a large
  // journal would find far away in memory; a removal walks its bucket, as its lookup did anyway.
  item* bucket_next = nullptr;
  item* list_prev = nullptr;       // next older entry
  item* list_next = nullptr;       // next newer entry
  // Item caches: the recorded change after which the record's path holds (0: a path of the index
  // server's namespace), so that a later rename of an ancestor can be laid over it.
  uint64_t path_seq = 0;
  // Item caches: when an update gave the record its path and parent while no pending change knew
  // where the object was, the time that update took effect (path_change_time); LLONG_MIN otherwise.
  // A query at or before it cannot be told where the object was then by the pending changes, so it
  // takes the index server's place for the object instead of the record's.
  long long unplaced_time = LLONG_MIN;
  char* heap_key = nullptr;        // owned (malloc); null unless the own key is longer than inline_key holds
  char inline_key[40];
};

// Storage of one cache's entries. Every change records one entry in each of two caches, so entries
// are carved from blocks instead of being allocated one by one, and an entry given back is reused
// first. Emptying the cache keeps blocks for as many entries as the next generation is expected to
// need, so that a running share allocates no entries at all; the rest are freed. The pool keeps no
// record and no key: whoever gives an entry back has released those. Builds with AddressSanitizer
// allocate every entry on its own, so that a use after removal is still caught.
class item_pool {
 public:
  item_pool() = default;
  ~item_pool();
  item_pool(const item_pool&) = delete;
  item_pool& operator=(const item_pool&) = delete;

  item* take();  // a default entry, or null when memory runs out
  void give_back(item* it);
  // Takes every entry back at once (their records and keys already released), keeping blocks for
  // up to keep entries.
  void give_back_all(size_t keep);

 private:
  struct block;
  static void free_blocks(block* b);
  block* blocks_ = nullptr;  // in use, newest first; entries are carved from the newest
  int carved_ = 0;           // entries carved from the newest block
  item* free_ = nullptr;     // given back, linked through bucket_next
  block* spare_ = nullptr;   // emptied, carved again before anything is allocated
  size_t spare_count_ = 0;
};

struct cache {
  item** buckets = nullptr;  // bucket_count heads, zero-filled; null: not allocated
  // A power of two: the share's count at first, doubled whenever the entries outnumber the buckets
  // twice over, so that chains stay short however many changes are pending.
  int bucket_count = 0;
  item* first = nullptr;     // oldest
  item* last = nullptr;      // newest
  int count = 0;
  item_pool pool;            // the entries of this cache
};

}  // namespace iiface_cache

// Bucket index of a key among num_buckets, a power of two. Every byte of the key counts: GUIDs that
// differ in a few places must not crowd into a few buckets.
int calc_hash(const char* key, int len, int num_buckets);
// The whole hash of a key, whose low bits calc_hash() takes.
uint64_t calc_key_hash(const char* key, int len);
// The largest power of two not above n (n for n <= 1).
int calc_hash_buckets(int n);
// Grows c's buckets at once to what entries entries would grow them to, one doubling after another;
// never shrinks them. Memory that runs out leaves them as they are.
void reserve_buckets(iiface_cache::cache* c, size_t entries);
// Starts fetching what a lookup of a key (of calc_key_hash() key_hash) in c reaches, one link of the chain per step: 0 its bucket,
// 1 the bucket's first entry, 2 where that entry's record holds its version, 3 the version's text,
// each fetched after the one before it. Reads nothing that is not already fetched; changes nothing.
void prefetch_for_lookup(const iiface_cache::cache* c, uint64_t key_hash, size_t step);

// Merges the set fields of src into dst. Never copied: idx_ops, name, object_guid, vtime, vtime_sec,
// is_extent and the opaque values, so a pending record keeps its identity, kind and version time.
void copy_valid_props(const index_iface_props& src, index_iface_props& dst);
// A new record: dst with src merged in as copy_valid_props does. A merge into a pending record is
// made aside with it, so that memory that runs out (std::bad_alloc) leaves the pending record as it
// was, and then moved in with replace_record.
std::unique_ptr<index_iface_props> merged_record(const index_iface_props& dst, const index_iface_props& src);
// Moves merged (a record of the same object) into an item-cache entry's record, and keeps the
// entry's key on that record's object_guid. Allocates nothing.
void replace_record(iiface_cache::item& entry, index_iface_props&& merged) noexcept;

class iiface_state;

// Scope guard for one insertion into an item cache: unless finalize() is called, the destructor takes
// the inserted entry out again (the record stays the caller's). Used under cl_lock for writing.
class index_iface_cache_helper {
 public:
  index_iface_cache_helper(iiface_state* iface, iiface_cache::cache* cache) : iface_(iface), cache_(cache) {}
  ~index_iface_cache_helper();
  index_iface_cache_helper(const index_iface_cache_helper&) = delete;
  index_iface_cache_helper& operator=(const index_iface_cache_helper&) = delete;

  // Inserts props under its object_guid; on success the cache owns it. 0 or the insertion's code.
  int insert(index_iface_props* props);
  void finalize() { armed_ = false; }

 private:
  iiface_state* iface_;
  iiface_cache::cache* cache_;
  index_iface_props* props_ = nullptr;
  bool armed_ = true;
  bool inserted_ = false;
};
