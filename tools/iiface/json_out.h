// The JSON that the commands print with --json: one object built field by field, in the order
// given, and arrays of values built elsewhere. Strings are escaped by json_string (props_view.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iiface_tool {

class JsonFields {
 public:
  JsonFields& text(const char* key, const std::string& value);
  JsonFields& number(const char* key, int64_t value);
  JsonFields& unsigned_number(const char* key, uint64_t value);
  // With the given digits after the point.
  JsonFields& decimal(const char* key, double value, int digits);
  JsonFields& boolean(const char* key, bool value);
  JsonFields& null(const char* key);
  // A value that is JSON already (an object or an array).
  JsonFields& raw(const char* key, const std::string& json);
  std::string str() const { return out_ + "}"; }

 private:
  JsonFields& add(const char* key, const std::string& json);
  std::string out_ = "{";
};

// "[a,b,...]" of values that are JSON already.
std::string json_array(const std::vector<std::string>& items);

}  // namespace iiface_tool
