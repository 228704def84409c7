// The change caches: hashing, insertion, removal, lookups, merge, replay insertion, scope guard, dump.
// Every operation runs under the owning interface's cl_lock (see mem_cache.h); the three that take it
// themselves say so. Memory that runs out is a result, and leaves a cache and its records as they were.
#include "mem_cache.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cl_guard.h"
#include "hot_path.h"
#include "iiface_state.h"
#include "log_writer.h"

using item = iiface_cache::item;
using cache = iiface_cache::cache;

namespace {

// Every change hashes its keys, GUIDs of some 36 bytes: a multiply and a shift per 8-byte word (the
// last one overlapping the one before it) and a final mix that brings every bit down to the low ones
// that pick the bucket — about a third of std::hash's instructions on such a key.
uint64_t key_hash(const char* key, size_t n) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
  uint64_t h = n * kMul;
  auto mix = [&h](uint64_t word) {
    h = (h ^ word) * kMul;
    h ^= h >> 32;
  };
  uint64_t word = 0;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      memcpy(&word, key + i, sizeof word);
      mix(word);
    }
    memcpy(&word, key + n - 8, sizeof word);
  } else {
    memcpy(&word, key, n);
  }
  mix(word);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

}  // namespace

uint64_t calc_key_hash(const char* key, int len) { return key_hash(key, static_cast<size_t>(len)); }

int calc_hash(const char* key, int len, int num_buckets) {
  const uint64_t h = key_hash(key, static_cast<size_t>(len));
  return static_cast<int>(h & static_cast<uint64_t>(num_buckets - 1));
}

int calc_hash_buckets(int n) {
  if (n <= 1) return n;  // nothing to halve (and no shift of a negative value)
  int k = 0;
  for (int m = n; m > 1; m >>= 1) ++k;
  return (n >> k) << k;
}

void prefetch_for_lookup(const cache* c, uint64_t key_hash, size_t step) {
  if (c->buckets == nullptr) return;
  item* const* slot = &c->buckets[key_hash & static_cast<uint64_t>(c->bucket_count - 1)];
  if (step == 0) {
    __builtin_prefetch(slot, 0, 3);
    return;
  }
  const item* head = *slot;
  if (head == nullptr) return;
  if (step == 1) {
    __builtin_prefetch(head, 0, 3);
    __builtin_prefetch(reinterpret_cast<const char*>(head) + sizeof(item) - 1, 0, 3);  // its key's end
    return;
  }
  const index_iface_props* record = head->props;
  if (record == nullptr) return;
  // The record's version text, which the lookup compares, and its path, which an update's merge
  // writes: where they are, then their bytes.
  if (step == 2) {
    __builtin_prefetch(&record->path, 1, 3);
    __builtin_prefetch(&record->version_guid, 1, 3);
    return;
  }
  __builtin_prefetch(record->version_guid.data(), 0, 3);
  __builtin_prefetch(record->path.data(), 1, 3);
}

namespace {

bool key_is(const item* it, const char* key, int len) {
  return it->key1_len == len && memcmp(it->key1, key, static_cast<size_t>(len)) == 0;
}

// One call per entry looked at, not a length and a comparison.
bool same_version(const index_iface_props& p, const char* version_guid) {
  return strcmp(p.version_guid.c_str(), version_guid) == 0;
}

bool same_text(const std::string& a, const char* b, bool case_sensitive) {
  return (case_sensitive ? strcmp(a.c_str(), b) : strcasecmp(a.c_str(), b)) == 0;
}

bool in_window(const index_iface_props& p, const index_iface_browse_fields& f, index_iface_time_t upper) {
  return index_iface_sec_to_ns(f.after_time) <= p.vtime && p.vtime <= upper;
}

// The first entry of key's bucket (newest first) that carries key and passes test.
template <typename Test>
item* find_in_bucket(const cache* c, const char* key, int len, Test test) {
  if (len < 0) len = static_cast<int>(strlen(key));
  if (len == 0) return nullptr;
  for (item* it = c->buckets[calc_hash(key, len, c->bucket_count)]; it; it = it->bucket_next)
    if (key_is(it, key, len) && test(it)) return it;
  return nullptr;
}

// The newest entry whose record passes test: of two records that hold one path, the later change.
template <typename Test>
item* scan_records(const cache* c, Test test) {
  for (item* it = c->last; it; it = it->list_prev)
    if (it->props && test(*it->props)) return it;
  return nullptr;
}

void link_in_bucket(item** buckets, int bucket_count, item* it) {
  item*& head = buckets[calc_hash(it->key1, it->key1_len, bucket_count)];
  it->bucket_next = head;
  head = it;
}

// Moves every entry of c to a zero-filled array of bucket_count heads, oldest first, so that the
// newest entry of a key stays first in its bucket.
void rehash(cache* c, item** buckets, int bucket_count) {
  for (item* it = c->first; it; it = it->list_next) link_in_bucket(buckets, bucket_count, it);
  free(c->buckets);
  c->buckets = buckets;
  c->bucket_count = bucket_count;
}

constexpr int kMostBuckets = 1 << 29;

// Doubles the buckets of a cache whose entries outnumber them twice over. Memory that runs out keeps
// the buckets as they are: the chains grow longer, nothing fails.
void grow_buckets(cache* c) {
  if (c->bucket_count >= kMostBuckets) return;
  const int n = c->bucket_count * 2;
  if (item** b = static_cast<item**>(calloc(static_cast<size_t>(n), sizeof(item*)))) rehash(c, b, n);
}

// Gives a parent entry its own copy of key (len bytes and the NUL). False when memory runs out.
bool copy_own_key(item* it, const char* key, size_t len) {
  char* text = it->inline_key;
  if (len >= sizeof it->inline_key) {
    text = static_cast<char*>(malloc(len + 1));
    if (text == nullptr) return false;
    it->heap_key = text;
  }
  memcpy(text, key, len + 1);
  it->key1 = text;
  return true;
}

// Frees what an entry owns besides its record and returns it to its cache's pool.
void release_entry(cache* c, item* it) {
  free(it->heap_key);
  it->heap_key = nullptr;
  c->pool.give_back(it);
}

}  // namespace

void reserve_buckets(cache* c, size_t entries) {
  if (c->buckets == nullptr) return;
  int n = c->bucket_count;
  while (n < kMostBuckets && entries > 2 * static_cast<size_t>(n)) n *= 2;
  if (n == c->bucket_count) return;
  // Without memory for them the buckets grow as the entries come, if they can.
  if (item** b = static_cast<item**>(calloc(static_cast<size_t>(n), sizeof(item*)))) rehash(c, b, n);
}

// Under AddressSanitizer entries and records are allocated and freed one by one, not reused, so that
// a use after removal is caught.
#if defined(__SANITIZE_ADDRESS__)
#define IIFACE_ALLOC_EACH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define IIFACE_ALLOC_EACH 1
#endif
#endif

namespace iiface_cache {

// About 13 KiB: small enough to stay on the heap proper, large enough that a block per 128 changes
// is noise.
constexpr int kBlockItems = 128;

struct item_pool::block {
  block* next;
  alignas(item) unsigned char storage[kBlockItems * sizeof(item)];
};

#ifdef IIFACE_ALLOC_EACH

item_pool::~item_pool() {}
item* item_pool::take() { return new (std::nothrow) item; }
void item_pool::give_back(item* it) { delete it; }
void item_pool::give_back_all(size_t) {}

#else

void item_pool::free_blocks(block* b) {
  while (b != nullptr) {
    block* next = b->next;
    free(b);
    b = next;
  }
}

item_pool::~item_pool() {
  free_blocks(blocks_);
  free_blocks(spare_);
}

item* item_pool::take() {
  void* at;
  if (free_ != nullptr) {
    at = free_;
    free_ = free_->bucket_next;
  } else {
    if (blocks_ == nullptr || carved_ == kBlockItems) {
      block* b = spare_;
      if (b != nullptr) {
        spare_ = b->next;
        --spare_count_;
      } else if ((b = static_cast<block*>(malloc(sizeof(block)))) == nullptr) {
        return nullptr;
      }
      b->next = blocks_;
      blocks_ = b;
      carved_ = 0;
    }
    at = blocks_->storage + sizeof(item) * static_cast<size_t>(carved_++);
  }
  return new (at) item;
}

void item_pool::give_back(item* it) {
  it->bucket_next = free_;
  free_ = it;
}

void item_pool::give_back_all(size_t keep) {
  const size_t keep_blocks = (keep + kBlockItems - 1) / kBlockItems;
  while (blocks_ != nullptr) {
    block* b = blocks_;
    blocks_ = b->next;
    if (spare_count_ < keep_blocks) {
      b->next = spare_;
      spare_ = b;
      ++spare_count_;
    } else {
      free(b);
    }
  }
  carved_ = 0;
  free_ = nullptr;
}

#endif

}  // namespace iiface_cache

IIFACE_HOT int iiface_state::cache_insert(index_iface_cache* c, index_iface_item* it) {
  if (it->key1 == nullptr || it->key1[0] == '\0') {
    ZO_LOG(-1, "int index_iface::cache_insert(index_iface::index_iface_cache*, index_iface::index_iface_item*)",
           "INDEX_IFACE: Error: key [%p] is invalid or key[0] is 0.", static_cast<const void*>(it->key1));
    return 1;
  }
  if (it->key1_len == -1) it->key1_len = static_cast<int>(strlen(it->key1));
  link_in_bucket(c->buckets, c->bucket_count, it);
  it->list_prev = c->last;
  it->list_next = nullptr;
  if (c->last) c->last->list_next = it;
  else c->first = it;
  c->last = it;
  ++c->count;
  if (c->count > 2 * c->bucket_count) grow_buckets(c);
  return 0;
}

int iiface_state::insert_to_cache(index_iface_cache* c, const char* key, index_iface_props* props) {
  static const char kFn[] = "int index_iface::insert_to_cache(index_iface::index_iface_cache*, const char*, index_iface_props*)";
  item* it = c->pool.take();
  if (it == nullptr) {
    ZO_LOG(-1, kFn, "INDEX_IFACE: Error: could not instantiate index_iface_item.");
    return ENOMEM;
  }
  it->props = props;
  it->key1 = key;
  if (key != nullptr) {
    size_t len = strlen(key);
    it->key1_len = static_cast<int>(len);
    // A parent entry keeps its own key: the record whose parent_guid it was made from may be merged
    // into (and its parent_guid rewritten) while this entry sits in its bucket. An item entry keeps
    // one when it fits in the entry.
    if (props != nullptr) {
      if (len < sizeof it->inline_key) {
        memcpy(it->inline_key, key, len + 1);
        it->key1 = it->inline_key;
      }
    } else if (!copy_own_key(it, key, len)) {
      c->pool.give_back(it);
      ZO_LOG(-1, kFn, "INDEX_IFACE: Error: could not instantiate index_iface_item.");
      return ENOMEM;
    }
  }
  if (cache_insert(c, it) != 0) {
    release_entry(c, it);  // the record stays the caller's
    return 1;
  }
  return 0;
}

iiface_state::index_iface_item* iiface_state::find_item_with_key(index_iface_cache* c, const char* key, int len) {
  return find_in_bucket(c, key, len, [](const item*) { return true; });
}

iiface_state::index_iface_item* iiface_state::find_item_with_key_and_version(index_iface_cache* c, const char* key,
                                                                        int len, const char* version_guid) {
  return find_in_bucket(c, key, len,
                        [&](const item* it) { return it->props && same_version(*it->props, version_guid); });
}

iiface_state::index_iface_item* iiface_state::find_item_with_key_and_time(index_iface_cache* c,
                                                                     index_iface_browse_fields fields, int len,
                                                                     index_iface_time_t upper) {
  return find_in_bucket(c, fields.object_guid, len,
                        [&](const item* it) { return it->props && in_window(*it->props, fields, upper); });
}

iiface_state::index_iface_item* iiface_state::find_item_with_key(index_iface_cache* c,
                                                            const index_iface_browse_fields& fields, int len,
                                                            index_iface_time_t upper) {
  if (fields.version_guid) return find_item_with_key_and_version(c, fields.object_guid, len, fields.version_guid);
  return find_item_with_key_and_time(c, fields, len, upper);
}

iiface_state::index_iface_item* iiface_state::find_item_with_path_and_version(const index_iface_cache* c,
                                                                         const char* path,
                                                                         const char* version_guid) {
  bool cs = caseSensitiveSearch;
  return scan_records(c, [&](const index_iface_props& p) {
    return same_text(p.path, path, cs) && same_text(p.version_guid, version_guid, cs);
  });
}

iiface_state::index_iface_item* iiface_state::find_item_with_path_and_time(const index_iface_cache* c,
                                                                      const index_iface_browse_fields& fields,
                                                                      index_iface_time_t upper) {
  bool cs = caseSensitiveSearch;
  return scan_records(c, [&](const index_iface_props& p) {
    return same_text(p.path, fields.path, cs) && in_window(p, fields, upper);
  });
}

iiface_state::index_iface_item* iiface_state::find_item_with_path(const index_iface_cache* c,
                                                             const index_iface_browse_fields& fields,
                                                             index_iface_time_t upper) {
  if (fields.version_guid) return find_item_with_path_and_version(c, fields.path, fields.version_guid);
  return find_item_with_path_and_time(c, fields, upper);
}

bool iiface_state::query_sees(const index_iface_props& p, const index_iface_browse_fields& fields,
                             index_iface_time_t upper) const {
  if (fields.version_guid) return p.version_guid == fields.version_guid;
  return in_window(p, fields, upper);
}

iiface_state::index_iface_item* iiface_state::find_item_for_query(index_iface_cache* c, const char* key, int len,
                                                             const index_iface_browse_fields& fields,
                                                             index_iface_time_t upper) {
  // Extents share their file's object GUID; a find of the file must not answer one of them.
  return find_in_bucket(c, key, len, [&](const item* it) {
    return it->props && it->props->is_extent != 1 &&
           (fields.version_guid ? it->props->version_guid == fields.version_guid : in_window(*it->props, fields, upper));
  });
}

int iiface_state::find_in_par_cache_by_guid(const index_iface_browse_fields& fields) {
  if (fields.object_guid == nullptr || fields.object_guid[0] == '\0') return 1;
  cl_read_hold hold(cl_lock);
  bool found = find_item_with_key(&cur->parents, fields.object_guid, -1) != nullptr ||
               find_item_with_key(&old->parents, fields.object_guid, -1) != nullptr;
  return found ? 0 : 1;
}

int iiface_state::find_child_with_path(const index_iface_cache* c, const char* dir) {
  size_t n = strlen(dir);
  // Always case-sensitive: a browse flushes when this says yes, so a false yes only costs a flush.
  item* child = scan_records(c, [&](const index_iface_props& p) {
    return p.path.size() > n && p.path.compare(0, n, dir) == 0 && p.path[n] == '/' &&
           p.path.find('/', n + 1) == std::string::npos;
  });
  return child ? 0 : 2;
}

int iiface_state::find_child_in_cache_by_path(const char* dir) {
  if (dir == nullptr) return 1;
  cl_read_hold hold(cl_lock);
  bool found = find_child_with_path(&cur->items, dir) == 0 || find_child_with_path(&old->items, dir) == 0;
  return found ? 0 : 1;
}

void iiface_state::rm_item_from_cache(index_iface_cache* c, const char* key, index_iface_props* props) {
  const int len = static_cast<int>(strlen(key));
  if (len == 0) return;
  item** link = &c->buckets[calc_hash(key, len, c->bucket_count)];
  while (*link != nullptr && !(key_is(*link, key, len) && (*link)->props == props)) link = &(*link)->bucket_next;
  item* it = *link;
  if (it == nullptr) return;
  *link = it->bucket_next;
  if (it->list_prev) it->list_prev->list_next = it->list_next;
  else c->first = it->list_next;
  if (it->list_next) it->list_next->list_prev = it->list_prev;
  else c->last = it->list_prev;
  --c->count;
  release_entry(c, it);  // the record stays with the caller
}

void iiface_state::delete_cached_items(index_iface_cache* c) {
  if (c->buckets == nullptr) return;
  const size_t keep = static_cast<size_t>(num_buckets);  // a generation normally holds about this many
  std::lock_guard<std::mutex> hold(spare_mutex);
  size_t spare_room = 0;
#ifndef IIFACE_ALLOC_EACH
  constexpr size_t kMostSpareRecords = 1u << 16;
  try {
    spare_records.reserve(std::min(keep, kMostSpareRecords));
    spare_room = std::min(keep, kMostSpareRecords);
  } catch (const std::bad_alloc&) {
    // Without room the records are freed as they come.
  }
#endif
  // The insertion-order list holds exactly the entries of the buckets.
  for (item* it = c->first; it != nullptr;) {
    item* next = it->list_next;
    if (it->props != nullptr && spare_records.size() < spare_room) spare_records.emplace_back(it->props);
    else delete it->props;
    release_entry(c, it);
    it = next;
  }
  // Buckets grown for a backlog go back to the share's count, so that every later emptying does not
  // clear the backlog's array; without memory for the smaller one the larger one stays.
  item** fresh = nullptr;
  if (c->bucket_count > num_buckets)
    fresh = static_cast<item**>(calloc(static_cast<size_t>(num_buckets), sizeof(item*)));
  if (fresh != nullptr) {
    free(c->buckets);
    c->buckets = fresh;
    c->bucket_count = num_buckets;
  } else {
    memset(c->buckets, 0, sizeof(item*) * static_cast<size_t>(c->bucket_count));
  }
  c->pool.give_back_all(keep);
  c->first = c->last = nullptr;
  c->count = 0;
}

namespace {

// Every cache line that [at, at + bytes) touches, the last one of a range that straddles lines too.
// The copy into a spare record then writes to lines already on their way (its gain was measured
// with the line writer's digits, line_codec.h).
void prefetch_for_write(const void* at, size_t bytes) {
  constexpr uintptr_t kLine = 64;
  const uintptr_t end = reinterpret_cast<uintptr_t>(at) + bytes;
  for (uintptr_t line = reinterpret_cast<uintptr_t>(at) & ~(kLine - 1); line < end; line += kLine)
    __builtin_prefetch(reinterpret_cast<const void*>(line), 1, 3);
}

void prefetch_text(const std::string& s) {
  const char* self = reinterpret_cast<const char*>(&s);
  bool in_record = s.data() >= self && s.data() < self + sizeof s;  // a short text lives in the record
  if (!in_record) prefetch_for_write(s.data(), s.size() + 1);
}

}  // namespace

IIFACE_HOT std::unique_ptr<index_iface_props> iiface_state::take_spare_record() {
  std::lock_guard<std::mutex> hold(spare_mutex);
  if (spare_records.empty()) return nullptr;
  std::unique_ptr<index_iface_props> rec = std::move(spare_records.back());
  spare_records.pop_back();
  // Spare records were last touched a generation ago and are cold. The next change's copy goes into
  // the new last one, whose record was fetched by the previous take: fetch its texts now, and the
  // record after it, so that copy finds them in cache.
  size_t n = spare_records.size();
  if (n >= 1) {
    const index_iface_props& next = *spare_records[n - 1];
    prefetch_text(next.path);
    prefetch_text(next.object_guid);
    prefetch_text(next.version_guid);
    prefetch_text(next.parent_guid);
  }
  if (n >= 2) prefetch_for_write(spare_records[n - 2].get(), sizeof(index_iface_props));
  return rec;
}

namespace {

void give_text(const std::string& from, std::string& to) { to = from; }

// A replayed line's text: copied into the pending record's buffer when it fits there, so that the
// line's record keeps its own buffers, still in cache, for the next line to be read into; taken
// otherwise. Allocates nothing either way.
void give_text(std::string&& from, std::string& to) noexcept {
  if (from.size() <= to.capacity()) to.assign(from.data(), from.size());
  else to = std::move(from);
}

// The set fields of src into dst, but for the custom properties. Src is a record to copy or, for a
// replayed line's own record, one whose texts may be taken.
template <typename Src>
void merge_set_fields(Src&& src, index_iface_props& dst) {
  if (!src.path.empty()) give_text(std::forward<Src>(src).path, dst.path);
  if (!src.version_guid.empty()) give_text(std::forward<Src>(src).version_guid, dst.version_guid);
  if (!src.parent_guid.empty()) give_text(std::forward<Src>(src).parent_guid, dst.parent_guid);
  if (src.mode_valid) {
    dst.mode = src.mode;
    dst.mode_valid = true;
  }
  if (src.size != -1) dst.size = src.size;
  if (src.uid_valid) {
    dst.uid = src.uid;
    dst.uid_valid = true;
  }
  if (src.gid_valid) {
    dst.gid = src.gid;
    dst.gid_valid = true;
  }
  if (src.atime != -1) dst.atime = src.atime;
  if (src.ctime != -1) dst.ctime = src.ctime;
  if (src.mtime != -1) dst.mtime = src.mtime;
  if (src.extent_present != -1) dst.extent_present = src.extent_present;
  if (src.extent_number != -1) dst.extent_number = src.extent_number;
  if (src.extent_size != -1) dst.extent_size = src.extent_size;
  if (src.dtime != -1) dst.dtime = src.dtime;
  if (!src.link_target.empty()) give_text(std::forward<Src>(src).link_target, dst.link_target);
  if (!src.xattr.empty()) give_text(std::forward<Src>(src).xattr, dst.xattr);
}

// copy_valid_props taking src's texts and property nodes: nothing is allocated, so a merge made this
// way into a pending record is all or nothing without a copy aside.
void move_valid_props(index_iface_props& src, index_iface_props& dst) noexcept {
  merge_set_fields(std::move(src), dst);
  for (auto& kv : src.custom_props) {
    auto held = dst.custom_props.find(kv.first);
    if (held != dst.custom_props.end()) held->second.swap(kv.second);
  }
  dst.custom_props.merge(src.custom_props);  // the keys dst lacked: their nodes move over
}

}  // namespace

void copy_valid_props(const index_iface_props& src, index_iface_props& dst) {
  merge_set_fields(src, dst);
  for (const auto& kv : src.custom_props) dst.custom_props[kv.first] = kv.second;
}

// Moving the merged record into the pending one is what makes a merge all or nothing.
static_assert(std::is_nothrow_move_assignable<index_iface_props>::value, "a record moves without allocating");

std::unique_ptr<index_iface_props> merged_record(const index_iface_props& dst, const index_iface_props& src) {
  auto merged = std::make_unique<index_iface_props>(dst);
  copy_valid_props(src, *merged);
  return merged;
}

void replace_record(item& entry, index_iface_props&& merged) noexcept {
  *entry.props = std::move(merged);
  // The text is the same, but a moved string may bring its own buffer.
  if (entry.key1 != entry.inline_key) entry.key1 = entry.props->object_guid.c_str();
}

int iiface_state::insert_props_to_cache(index_iface_cache* c, const index_iface_props& props) {
  try {
    auto record = std::make_unique<index_iface_props>(props);
    return replay_into_cache(c, record);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

int iiface_state::replay_into_cache(index_iface_cache* c, std::unique_ptr<index_iface_props>& record) {
  static const char kFn[] = "int index_iface::insert_props_to_cache(index_iface::index_iface_cache*, const index_iface_props&)";
  index_iface_props& props = *record;
  const auto op = props.idx_ops;
  bool merges = op == index_iface_props::IDX_OP_UPD || op == index_iface_props::IDX_OP_REN;
  item* found = merges ? find_item_with_key_and_version(c, props.object_guid.c_str(), -1, props.version_guid.c_str())
                       : nullptr;
  // An update that gives a path where the pending changes knew no place for the object is marked as a
  // live one is (record_update). The record it merges into usually has a path, which settles it
  // without composing what the pending changes know.
  const bool into_placed =
      found && !found->props->path.empty() && found->props->idx_ops != index_iface_props::IDX_OP_DEL;
  std::string was_at, was_in;
  const bool unplaced = op == index_iface_props::IDX_OP_UPD && !props.path.empty() && !into_placed &&
                        update_moves(props, was_at, was_in) == update_place::unplaced;
  const long long unplaced_time = unplaced ? path_change_time(props.ctime) : LLONG_MIN;
  if (found) {
    // A pending add stays an add, as a live rename of it does: the index server has not seen the
    // version yet, and an update line for it would lose the item.
    const auto kept = found->props->idx_ops;
    bool rename = (op == index_iface_props::IDX_OP_REN || kept == index_iface_props::IDX_OP_REN) &&
                  kept != index_iface_props::IDX_OP_ADD;
    // A merged update's line restates the pending record's path, which holds as of the change that
    // gave it: only another path is one this line gives.
    if (!props.path.empty() && props.path != found->props->path) found->path_seq = change_seq;
    if (unplaced) found->unplaced_time = unplaced_time;
    // The object GUID is never merged, so the entry's key stays where it was.
    move_valid_props(props, *found->props);
    if (rename) found->props->idx_ops = index_iface_props::IDX_OP_REN;
  } else if (merges || op == index_iface_props::IDX_OP_ADD || op == index_iface_props::IDX_OP_DEL) {
    if (merges) ZO_LOG(5, kFn, "no item");
    index_iface_cache_helper guard(this, c);
    if (int r = guard.insert(record.get())) return r;
    record.release();  // the cache's now
    c->last->path_seq = change_seq;  // the entry just appended
    c->last->unplaced_time = unplaced_time;
    guard.finalize();
  }
  return 0;
}

index_iface_cache_helper::~index_iface_cache_helper() {
  if (armed_ && inserted_) iface_->rm_item_from_cache(cache_, props_->object_guid.c_str(), props_);
}

int index_iface_cache_helper::insert(index_iface_props* props) {
  props_ = props;
  ZO_LOG(7, "int index_iface_cache_helper::insert(index_iface_props*)", "INDEX_IFACE: inserting into cache [%p].",
         static_cast<void*>(cache_));
  int r = iface_->insert_to_cache(cache_, props->object_guid.c_str(), props);
  if (r == 0) inserted_ = true;
  return r;
}

void iiface_state::dump_cache(index_iface_cache* c) {
  static const char kFn[] = "void index_iface::dump_cache(index_iface::index_iface_cache*)";
  if (!g_ptrLogWriter || g_ptrLogWriter->GetLevel() < 4) return;
  ZO_LOG(4, kFn, "INDEX_IFACE: items in cache [%p].", static_cast<void*>(c));
  if (c->buckets == nullptr) return;
  for (int b = 0; b < c->bucket_count; ++b) {
    for (item* it = c->buckets[b]; it; it = it->bucket_next) {
      const index_iface_props* p = it->props;
      if (p == nullptr) continue;  // parent entries carry no record
      ZO_LOG(4, kFn,
             "INDEX_IFACE: bucket[%d]: key1 [%s], key1_len [%d], idx_ops [%d], path [%s], version_guid [%s], "
             "object_guid [%s], parent_guid [%s], mtime [%ld], vtime [%lld], vtime_sec [%ld], dtime [%lld].",
             b, it->key1, it->key1_len, static_cast<int>(p->idx_ops), p->path.c_str(), p->version_guid.c_str(),
             p->object_guid.c_str(), p->parent_guid.c_str(), static_cast<long>(p->mtime),
             static_cast<long long>(p->vtime), static_cast<long>(p->vtime_sec), static_cast<long long>(p->dtime));
    }
  }
}

void iiface_state::dump_caches() {
  if (cl_lock == nullptr) return;
  cl_write_hold hold(cl_lock);
  dump_cache(&cur->items);
  dump_cache(&old->items);
}
