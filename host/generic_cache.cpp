#include "generic_cache.h"

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "log_writer.h"

namespace {

constexpr size_t kMinBuckets = 16;
// The size hint comes from configuration; a wild value must not reserve gigabytes up front.
constexpr size_t kMaxInitialBuckets = 1u << 20;

inline unsigned char FoldAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Hash and equality of one key kind. Keys are compared over their bytes, ASCII case folded when the
// kind is case-insensitive; equal keys always hash alike (the built-in hash folds the same way).
struct KeyRules {
  bool case_sensitive = true;
  generic_cache_hash_fn custom_hash = nullptr;

  size_t Hash(const std::string& key) const {
    if (custom_hash) return static_cast<size_t>(static_cast<unsigned int>(custom_hash(key.data(), key.size())));
    uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : key) {
      h ^= case_sensitive ? c : FoldAscii(c);
      h *= 1099511628211ull;
    }
    return static_cast<size_t>(h);
  }

  bool Equal(const std::string& a, const std::string& b) const {
    if (a.size() != b.size()) return false;
    if (case_sensitive) return a == b;
    for (size_t i = 0; i < a.size(); ++i)
      if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    return true;
  }

  // Byte order, ASCII case folded when the kind is case-insensitive; equal keys are neither less.
  bool Less(std::string_view a, std::string_view b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = static_cast<unsigned char>(a[i]);
      unsigned char y = static_cast<unsigned char>(b[i]);
      if (!case_sensitive) {
        x = FoldAscii(x);
        y = FoldAscii(y);
      }
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

struct RulesHash {
  const KeyRules* rules;
  size_t operator()(const std::string& key) const { return rules->Hash(key); }
};
struct RulesEqual {
  const KeyRules* rules;
  bool operator()(const std::string& a, const std::string& b) const { return rules->Equal(a, b); }
};
// Transparent, so that key 2 is looked up in place, without a copy of the caller's text.
struct RulesLess {
  const KeyRules* rules;
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return rules->Less(a, b); }
};

// The cache keeps its own copies of both keys, so that an element whose key texts the caller
// changes or frees early cannot corrupt the index.
struct Entry {
  std::string key2;
  generic_cache_element* elem;
};

using Key1Map = std::unordered_map<std::string, Entry, RulesHash, RulesEqual>;
// key2 -> key1, in key 2's order: a deletion by key 2 then needs no memory, so it cannot fail.
using Key2Index = std::multimap<std::string, std::string, RulesLess>;

bool ValidKey(const char* key, int len) { return key && len >= 0; }

}  // namespace

struct generic_cache {
  generic_cache(size_t buckets, generic_cache_release_fn release, generic_cache_hash_fn hash1,
                generic_cache_hash_fn hash2, bool key1_case_sensitive, bool key2_case_sensitive)
      : rules1{key1_case_sensitive, hash1},
        rules2{key2_case_sensitive, hash2},
        release(release),
        by_key1(buckets, RulesHash{&rules1}, RulesEqual{&rules1}),
        by_key2(RulesLess{&rules2}) {}
  // The indexes point at this object's rules.
  generic_cache(const generic_cache&) = delete;
  generic_cache& operator=(const generic_cache&) = delete;

  const KeyRules rules1;
  const KeyRules rules2;
  const generic_cache_release_fn release;
  Key1Map by_key1;
  Key2Index by_key2;

  void Release(generic_cache_element* elem) const {
    if (release) release(elem);
  }

  // Removes one key-2 index entry that points at key1. When a replacement has the same key 2 as the
  // element it replaces, both entries are alike and removing either leaves the one that is wanted.
  void Unindex(const std::string& key2, const std::string& key1) {
    auto range = by_key2.equal_range(key2);
    for (auto it = range.first; it != range.second; ++it) {
      if (rules1.Equal(it->second, key1)) {
        by_key2.erase(it);
        return;
      }
    }
  }

  // Takes every element out of both indexes first and releases them afterwards, so that a release
  // callback that looks at the cache finds it consistent.
  void DropAll() {
    Key1Map dropped(std::move(by_key1));
    by_key1.clear();
    by_key2.clear();
    for (auto& kv : dropped) Release(kv.second.elem);
  }
};

generic_cache* generic_cache_init_cache(int size, int elem_size, generic_cache_release_fn release,
                                        generic_cache_hash_fn hash1, generic_cache_hash_fn hash2,
                                        bool key1_case_sensitive, bool key2_case_sensitive) {
  size_t buckets = kMinBuckets;
  if (size > 0 && elem_size > 0) buckets = std::clamp<size_t>(size / elem_size, kMinBuckets, kMaxInitialBuckets);
  try {
    return new generic_cache(buckets, release, hash1, hash2, key1_case_sensitive, key2_case_sensitive);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Every index change that can fail on allocation comes before the first one that cannot be undone,
// so a refused element leaves the cache as it was.
int generic_cache_update_with_key1(generic_cache* cache, const char* key, int len, generic_cache_element* elem) {
  if (!cache || !elem || !ValidKey(key, len)) return EINVAL;
  try {
    std::string key1(key, len);
    std::string key2 = elem->key2 ? std::string(elem->key2, elem->key2_len) : std::string();
    auto found = cache->by_key1.find(key1);
    if (found == cache->by_key1.end()) {
      auto inserted = cache->by_key1.emplace(key1, Entry{key2, elem}).first;
      try {
        cache->by_key2.emplace(std::move(key2), std::move(key1));
      } catch (const std::bad_alloc&) {
        cache->by_key1.erase(inserted);
        throw;
      }
      return 0;
    }
    cache->by_key2.emplace(key2, found->first);
    cache->Unindex(found->second.key2, found->first);
    generic_cache_element* old = found->second.elem;
    found->second = Entry{std::move(key2), elem};
    // Storing the element that is already stored (with new keys) must not free it.
    if (old != elem) cache->Release(old);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

// Allocates nothing. Each element leaves both indexes before it is released, so that a release
// callback that looks at the cache finds it consistent.
int generic_cache_delete_with_key2(generic_cache* cache, const char* key, int len) {
  if (!cache || !ValidKey(key, len)) return 0;
  auto range = cache->by_key2.equal_range(std::string_view(key, static_cast<size_t>(len)));
  int dropped = 0;
  for (auto it = range.first; it != range.second;) {
    auto entry = cache->by_key1.find(it->second);
    it = cache->by_key2.erase(it);
    if (entry == cache->by_key1.end()) continue;
    generic_cache_element* elem = entry->second.elem;
    cache->by_key1.erase(entry);
    cache->Release(elem);
    ++dropped;
  }
  return dropped;
}

generic_cache_element* generic_cache_find_element_with_key1(generic_cache* cache, const char* key, int len) {
  if (!cache || !ValidKey(key, len)) return nullptr;
  auto found = cache->by_key1.find(std::string(key, len));
  return found == cache->by_key1.end() ? nullptr : found->second.elem;
}

int generic_cache_count(const generic_cache* cache) {
  return cache ? static_cast<int>(cache->by_key1.size()) : 0;
}

void generic_cache_remove_all(generic_cache* cache) {
  if (cache) cache->DropAll();
}

void generic_cache_del_cache(generic_cache* cache) {
  if (!cache) return;
  cache->DropAll();
  delete cache;
}

void generic_cache_dump_cache(const generic_cache* cache) {
  static const char kFunction[] = "void generic_cache_dump_cache(const generic_cache*)";
  // Called on every rename: walk nothing unless the dump is going to be written.
  if (!cache || !g_ptrLogWriter || g_ptrLogWriter->GetLevel() < 7) return;
  ZO_LOG(7, kFunction, "GENERIC_CACHE: cache [%p] holds [%zu] elements.", static_cast<const void*>(cache),
         cache->by_key1.size());
  for (const auto& kv : cache->by_key1) {
    const Entry& entry = kv.second;
    ZO_LOG(7, kFunction, "GENERIC_CACHE: elem [%p] key1 [%s] key2 [%s] data [%p] flags [%d].",
           static_cast<const void*>(entry.elem), kv.first.c_str(), entry.key2.c_str(), entry.elem->user_data,
           entry.elem->flags);
  }
}
