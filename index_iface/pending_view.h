// What the pending changes of both generations say of one object, for one query.
//
// An add or a delete is a whole answer; an update or a rename is a set of fields to lay over an
// older pending record or, failing that, over the index server's record. Records of one object only
// are ever composed, so a record never takes another object's identity.
#pragma once

#include <cstdint>

#include "index_iface.h"

struct pending_state {
  bool found = false;     // some pending change of the object applies to the query
  bool complete = false;  // an add or a delete: the index server's record is not needed
  index_iface_props rec;  // whole when complete, else the fields to lay over (idx_ops IDX_OP_UPD)
  uint64_t path_seq = 0;  // rec.path holds after this recorded change (0: the index server's namespace)

  bool deleted() const { return complete && rec.idx_ops == index_iface_props::IDX_OP_DEL; }
  bool knows_path() const { return found && !rec.path.empty(); }
};
