// A generic two-key cache: elements carry two text keys; lookup and replacement by key 1, deletion by
// key 2. Key comparison is case-sensitive or not per key, as configured. The cache owns an element
// once it has accepted it and hands every element it drops (replacement, deletion, remove-all,
// destruction) to the release callback exactly once. Not locked: the caller serialises access.
#pragma once

struct generic_cache;

struct generic_cache_element {
  const char* key1;
  const char* key2;
  unsigned int key1_len;
  unsigned int key2_len;
  void* user_data;
  int flags;  // opaque to the cache; the library stores 8
};

typedef void (*generic_cache_release_fn)(generic_cache_element*);
typedef int (*generic_cache_hash_fn)(const char*, int);

// size: expected bytes of payload (sizes the table), elem_size: bytes per element (informational).
// hash1 hashes key 1 (null: the built-in hash); key 2 is kept in order, so hash2 is not used. Null
// on allocation failure.
generic_cache* generic_cache_init_cache(int size, int elem_size, generic_cache_release_fn release,
                                        generic_cache_hash_fn hash1, generic_cache_hash_fn hash2,
                                        bool key1_case_sensitive, bool key2_case_sensitive);
// Inserts elem, or replaces (and releases) the element stored under the same key 1. 0 on success;
// nonzero (elem stays the caller's) for a null cache, element or key.
int generic_cache_update_with_key1(generic_cache* cache, const char* key, int len, generic_cache_element* elem);
// Drops every element whose key 2 equals key. Returns the number dropped. Allocates nothing, so it
// cannot fail for want of memory.
int generic_cache_delete_with_key2(generic_cache* cache, const char* key, int len);
generic_cache_element* generic_cache_find_element_with_key1(generic_cache* cache, const char* key, int len);
int generic_cache_count(const generic_cache* cache);
void generic_cache_remove_all(generic_cache* cache);
// Drops everything and frees the cache; null does nothing.
void generic_cache_del_cache(generic_cache* cache);
// Writes the elements to the log at level 7.
void generic_cache_dump_cache(const generic_cache* cache);

// The browse-client cache of the host: held by every interface object, otherwise unused.
class IdxBrowseClientCache {
 public:
  IdxBrowseClientCache() = default;
  IdxBrowseClientCache(const IdxBrowseClientCache&) = delete;
  IdxBrowseClientCache& operator=(const IdxBrowseClientCache&) = delete;
};
