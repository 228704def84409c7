// Short accessors for the scalar fields of a message by their shared address (message_fields.h), for
// every end that builds or reads these messages. Reading a field that is absent or of another kind
// gives 0 or "", as the message getters do.
#pragma once

#include <string>

#include "cn_message.h"
#include "message_fields.h"

namespace rkmsg {

inline void set_int(CNMessageBase& m, const FieldAddr& a, long long v) { m.setint64(a.f1, a.f2, v, a.cls, a.fid); }
inline void set_str(CNMessageBase& m, const FieldAddr& a, const std::string& v) {
  m.setstring(a.f1, a.f2, v, a.cls, a.fid);
}
inline long long get_int(const CNMessageBase& m, const FieldAddr& a) { return m.getint64(a.f1, a.cls, a.fid); }
inline std::string get_str(const CNMessageBase& m, const FieldAddr& a) {
  return m.getstring(a.f1, a.f2, a.cls, a.fid);
}
inline bool is_set(const CNMessageBase& m, const FieldAddr& a) { return m.isSet(a.f1, a.cls, a.fid); }

}  // namespace rkmsg
