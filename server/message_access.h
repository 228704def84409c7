// Short accessors for message fields by their shared address (host/message_fields.h), so that the
// server's handlers read like the exchanges they implement. The scalar ones are the shared accessors
// of host/field_access.h; reading a nested message here never adds a field to the request read.
#pragma once

#include <string>
#include <vector>

#include "cn_message.h"
#include "field_access.h"
#include "message_fields.h"

namespace iiface_server {

using rkmsg::get_int;
using rkmsg::get_str;
using rkmsg::is_set;
using rkmsg::set_int;
using rkmsg::set_str;

// The nested message of the field: created empty when create is true, else null when absent.
template <class T>
CNMessageBase* nested(CNMessageBase& m, const FieldAddr& a, bool create) {
  if (!create && !is_set(m, a)) return nullptr;
  CNMessageBase** p = m.getObjectAccessor(create, create, a.f1, a.f2, a.cls, a.fid, T::kFamily, T::kType);
  return p ? *p : nullptr;
}
template <class T>
std::vector<T>& list_of(CNMessageBase& m, const FieldAddr& a) {
  return *m.getlistobject<T>(a.f1, a.f2, a.cls, a.fid, true);
}

}  // namespace iiface_server
