// Short accessors for message fields by their shared address (host/message_fields.h), so that the
// server's handlers read like the exchanges they implement.
#pragma once

#include <string>
#include <vector>

#include "cn_message.h"
#include "message_fields.h"

namespace iiface_server {

inline long long get_int(const CNMessageBase& m, const FieldAddr& a) {
  return m.getint64(a.f1, a.cls, a.fid);
}
inline std::string get_str(const CNMessageBase& m, const FieldAddr& a) {
  return m.getstring(a.f1, a.f2, a.cls, a.fid);
}
inline bool is_set(const CNMessageBase& m, const FieldAddr& a) { return m.isSet(a.f1, a.cls, a.fid); }
inline void set_int(CNMessageBase& m, const FieldAddr& a, long long v) {
  m.setint64(a.f1, a.f2, v, a.cls, a.fid);
}
inline void set_str(CNMessageBase& m, const FieldAddr& a, const std::string& v) {
  m.setstring(a.f1, a.f2, v, a.cls, a.fid);
}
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
