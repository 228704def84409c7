// What the replay at start refuses in a journal line that reads, beyond its grammar: a change (add,
// update, rename, delete) whose object GUID is no key — empty, or holding a NUL, which the library
// refuses before recording — cannot be put into the caches, and would not be the change that was
// journalled. The journal tool judges lines by the same rule, so that its check says what a replay
// would do.
#pragma once

#include <string>

#include "index_iface.h"

// Why the replay refuses record, as read from its line; nullptr when it takes it.
inline const char* replay_refusal(const index_iface_props& record) {
  if (record.idx_ops == index_iface_props::IDX_OP_NONE) return nullptr;
  if (record.object_guid.empty()) return "the change names no item: it has no object GUID (BAP)";
  if (record.object_guid.find('\0') != std::string::npos) return "the object GUID holds a NUL byte";
  return nullptr;
}
