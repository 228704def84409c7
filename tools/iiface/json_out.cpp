/*
 * Builds JSON text by plain concatenation: each typed setter turns its value into JSON and passes
 * it to add(), which returns the object so that calls chain.
 */
#include "json_out.h"

#include <cstdio>

#include "props_view.h"

namespace iiface_tool {

// out_ starts as "{", so a size above 1 means a field is already there and a comma must come
// first.
JsonFields& JsonFields::add(const char* key, const std::string& json) {
  if (out_.size() > 1) out_ += ',';
  out_ += json_string(key) + ":" + json;
  return *this;
}

JsonFields& JsonFields::text(const char* key, const std::string& value) { return add(key, json_string(value)); }
JsonFields& JsonFields::number(const char* key, int64_t value) { return add(key, std::to_string(value)); }
JsonFields& JsonFields::unsigned_number(const char* key, uint64_t value) { return add(key, std::to_string(value)); }
JsonFields& JsonFields::boolean(const char* key, bool value) { return add(key, value ? "true" : "false"); }
JsonFields& JsonFields::null(const char* key) { return add(key, "null"); }
JsonFields& JsonFields::raw(const char* key, const std::string& json) { return add(key, json); }

// Fixed notation, never an exponent: 1.5 with 2 digits gives 1.50.
JsonFields& JsonFields::decimal(const char* key, double value, int digits) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.*f", digits, value);
  return add(key, buf);
}

// Items go in unescaped; an empty list gives "[]".
std::string json_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

}  // namespace iiface_tool
