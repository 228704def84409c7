// What the pending changes of both generations say of one object, for one query.
//
// An add or a delete is a whole answer; an update or a rename is a set of fields to lay over an
// older pending record or, failing that, over the index server's record. Records of one object only
// are ever composed, so a record never takes another object's identity.
#pragma once

#include <strings.h>

#include <cstdint>
#include <cstring>

#include "iiface_state.h"

struct pending_state {
  bool found = false;     // some pending change of the object applies to the query
  bool complete = false;  // an add or a delete: the index server's record is not needed
  index_iface_props rec;  // whole when complete, else the fields to lay over (idx_ops IDX_OP_UPD)
  uint64_t path_seq = 0;  // rec.path holds after this recorded change (0: the index server's namespace)

  bool deleted() const { return complete && rec.idx_ops == index_iface_props::IDX_OP_DEL; }
  bool knows_path() const { return found && !rec.path.empty(); }
};

// Whether two paths are the same, with the share's case rule.
inline bool same_path(const std::string& a, const char* b, bool case_sensitive) {
  return (case_sensitive ? strcmp(a.c_str(), b) : strcasecmp(a.c_str(), b)) == 0;
}

// A found record's name is its leaf name ("" for the share root).
inline void set_leaf_name(index_iface_props& p) {
  size_t slash = p.path.rfind('/');
  if (slash != std::string::npos) p.name = p.path.substr(slash + 1);
}
