// Collect-line parser. Strict on purpose: every tag must be known, numbers must be whole decimal
// numbers in range, and the identity group must name an item. What the library's writer can
// produce is read, though: a line refused here fails its generation at every retry.
#include "collect_line.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace iiface_server {
namespace {

bool parse_int64(std::string_view text, int64_t* out) {
  if (text.empty() || text.size() > 30) return false;
  std::string copy(text);
  if (!(copy[0] == '-' || (copy[0] >= '0' && copy[0] <= '9'))) return false;
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(copy.c_str(), &end, 10);
  if (errno != 0 || end == copy.c_str() || *end != '\0') return false;
  *out = value;
  return true;
}

using IntField = std::optional<int64_t> CollectEntry::*;
using TextField = std::optional<std::string> CollectEntry::*;

struct IntTag {
  const char* name;
  IntField field;
  int64_t min, max;
};
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kU32Max = 4294967295LL;
const IntTag kIntTags[] = {
    {"VTIM", &CollectEntry::vtime, kI64Min, kI64Max},
    {"VTMS", &CollectEntry::vtime_sec, kI64Min, kI64Max},
    {"OTYP", &CollectEntry::object_type, 0, 1000},
    {"FS", &CollectEntry::size, kI64Min, kI64Max},
    {"MODE", &CollectEntry::mode, 0, kU32Max},
    {"UID", &CollectEntry::uid, 0, kU32Max},
    {"GID", &CollectEntry::gid, 0, kU32Max},
    {"ATIME", &CollectEntry::atime, kI64Min, kI64Max},
    {"CTIME", &CollectEntry::ctime, kI64Min, kI64Max},
    {"MTIME", &CollectEntry::mtime, kI64Min, kI64Max},
    {"DTIM", &CollectEntry::dtime, kI64Min, kI64Max},
    {"EXTP", &CollectEntry::extent_present, -2147483648LL, 2147483647LL},
    {"EXSZ", &CollectEntry::extent_size, kI64Min, kI64Max},
    {"IEXT", &CollectEntry::is_extent, -2147483648LL, 2147483647LL},
    {"EXTN", &CollectEntry::extent_number, kI64Min, kI64Max},
};

struct TextTag {
  const char* name;
  TextField field;
};
const TextTag kTextTags[] = {
    {"EPG", &CollectEntry::parent_guid},
    {"LFN", &CollectEntry::leaf_name},
    {"LNKT", &CollectEntry::link_target},
    {"XATTR", &CollectEntry::xattr},
};

class LineParser {
 public:
  explicit LineParser(CollectEntry* out) : out_(out) {}

  std::string tag(std::string_view name, std::string_view value) {
    if (name == "ADD" || name == "UPD" || name == "DEL") return op(name, value);
    if (name == "SHOW") return value.empty() ? "" : "SHOW carries a value";
    if (name == "ADDV") return value == "1" ? "" : "ADDV is not 1";
    if (name == "VGID" || name == "UKEY") return version(name, value);
    if (name == "BAP") return once(&seen_bap_, name, [&] { out_->object_guid = std::string(value); });
    if (name == "CPRP") return custom(value);
    for (const IntTag& t : kIntTags)
      if (name == t.name) return number(t, value);
    for (const TextTag& t : kTextTags)
      if (name == t.name) return text(t, value);
    return "unknown tag <" + std::string(name) + ">";
  }

  std::string finish() {
    // The library writes no operation tag for a record it holds without a kind (one replayed from
    // a journal line that had none); merging its fields is the reading that loses nothing.
    if (!seen_op_) out_->op = CollectOp::kUpdate;
    out_->op_given = seen_op_;
    if (!seen_bap_ && out_->version_guid.empty()) return "no item identity (BAP, VGID or UKEY)";
    if (out_->keyed_by_version && out_->object_guid.empty()) out_->object_guid = out_->version_guid;
    if (out_->object_guid.empty() && out_->version_guid.empty()) return "empty item identity";
    if (out_->op == CollectOp::kAdd) {
      // An ADD without VGID is kept: the store derives its version GUID (Store::derived_version_guid).
      if (out_->object_guid.empty()) return "ADD without BAP";
      if (!out_->vtime) return "ADD without VTIM";
    }
    if (out_->op == CollectOp::kDelete && !out_->dtime) return "DEL without DTIM";
    if (out_->leaf_name && out_->leaf_name->find('/') != std::string::npos)
      return "LFN holds a '/'";
    return "";
  }

 private:
  template <class Fn>
  std::string once(bool* seen, std::string_view name, Fn set) {
    if (*seen) return "repeated <" + std::string(name) + ">";
    *seen = true;
    set();
    return "";
  }
  std::string op(std::string_view name, std::string_view value) {
    if (!value.empty()) return "operation tag carries a value";
    return once(&seen_op_, "operation", [&] {
      out_->op = name == "ADD" ? CollectOp::kAdd : name == "UPD" ? CollectOp::kUpdate : CollectOp::kDelete;
    });
  }
  std::string version(std::string_view name, std::string_view value) {
    if (value.empty()) return "<" + std::string(name) + "> without a value";
    return once(&seen_version_, "VGID/UKEY", [&] {
      out_->version_guid = std::string(value);
      out_->keyed_by_version = name == "UKEY";
    });
  }
  std::string number(const IntTag& t, std::string_view value) {
    int64_t v = 0;
    if (!parse_int64(value, &v) || v < t.min || v > t.max)
      return "bad number for <" + std::string(t.name) + ">";
    if (out_->*t.field) return "repeated <" + std::string(t.name) + ">";
    out_->*t.field = v;
    return "";
  }
  std::string text(const TextTag& t, std::string_view value) {
    if (out_->*t.field) return "repeated <" + std::string(t.name) + ">";
    out_->*t.field = std::string(value);
    return "";
  }
  std::string custom(std::string_view value) {
    static constexpr std::string_view kPrefix = "custom_";
    if (value.substr(0, kPrefix.size()) != kPrefix) return "CPRP without the custom_ prefix";
    value.remove_prefix(kPrefix.size());
    size_t colon = value.find(':');
    if (colon == std::string_view::npos || colon == 0) return "CPRP without key:value";
    out_->custom_props[std::string(value.substr(0, colon))] = std::string(value.substr(colon + 1));
    return "";
  }

  CollectEntry* out_;
  bool seen_op_ = false, seen_bap_ = false, seen_version_ = false;
};

}  // namespace

std::string parse_collect_line(std::string_view line, CollectEntry* out) {
  *out = CollectEntry{};
  if (line.substr(0, 3) != "*??") return "line does not begin with *??";
  if (line.size() < 4 || line.back() != '|') return "line does not end with |";
  // A carriage return is a byte of a value like any other: names on Linux may hold one, and the
  // library writes them as they are.
  if (line.find('\0') != std::string_view::npos) return "line holds a NUL";
  std::string_view body = line.substr(3, line.size() - 4);  // between "*??" and the final "|"
  LineParser parser(out);
  while (!body.empty()) {
    // Each tag is "|<NAME>value", value running to the next "|".
    if (body.substr(0, 2) != "|<") return "tag does not begin with |<";
    body.remove_prefix(2);
    size_t close = body.find('>');
    size_t bar = body.find('|');
    if (close == std::string_view::npos || (bar != std::string_view::npos && bar < close))
      return "tag name without >";
    std::string_view name = body.substr(0, close);
    body.remove_prefix(close + 1);
    bar = body.find('|');
    std::string_view value = body.substr(0, bar);
    body.remove_prefix(bar == std::string_view::npos ? body.size() : bar);
    std::string err = parser.tag(name, value);
    if (!err.empty()) return err;
  }
  return parser.finish();
}

}  // namespace iiface_server
