// The index server's reading of collect lines. The line is walked by the shared codec (line_codec.h);
// what is added here is the server's strictness: every tag must be known, numbers must be whole
// decimal numbers in range, no tag may repeat and the identity group must name an item. What the
// library's writer can produce is read, though: a line refused here fails its generation at every retry.
#include "collect_line.h"

#include <limits>

#include "line_codec.h"

namespace iiface_server {
namespace {

using line_codec::tag;
using line_codec::tag_view;
using IntField = std::optional<int64_t> CollectEntry::*;
using TextField = std::optional<std::string> CollectEntry::*;

constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kU32Max = 4294967295LL;
constexpr int64_t kI32Min = -2147483648LL;
constexpr int64_t kI32Max = 2147483647LL;

// The field and range of each number tag.
struct IntTag {
  tag id;
  IntField field;
  int64_t min, max;
};
const IntTag kIntTags[] = {
    {tag::vtime, &CollectEntry::vtime, kI64Min, kI64Max},
    {tag::vtime_sec, &CollectEntry::vtime_sec, kI64Min, kI64Max},
    {tag::object_type, &CollectEntry::object_type, 0, 1000},
    {tag::size, &CollectEntry::size, kI64Min, kI64Max},
    {tag::mode, &CollectEntry::mode, 0, kU32Max},
    {tag::uid, &CollectEntry::uid, 0, kU32Max},
    {tag::gid, &CollectEntry::gid, 0, kU32Max},
    {tag::atime, &CollectEntry::atime, kI64Min, kI64Max},
    {tag::ctime, &CollectEntry::ctime, kI64Min, kI64Max},
    {tag::mtime, &CollectEntry::mtime, kI64Min, kI64Max},
    {tag::dtime, &CollectEntry::dtime, kI64Min, kI64Max},
    {tag::extent_present, &CollectEntry::extent_present, kI32Min, kI32Max},
    {tag::extent_size, &CollectEntry::extent_size, kI64Min, kI64Max},
    {tag::is_extent, &CollectEntry::is_extent, kI32Min, kI32Max},
    {tag::extent_number, &CollectEntry::extent_number, kI64Min, kI64Max},
};

struct TextTag {
  tag id;
  TextField field;
};
const TextTag kTextTags[] = {
    {tag::parent_guid, &CollectEntry::parent_guid},
    {tag::leaf_name, &CollectEntry::leaf_name},
    {tag::link_target, &CollectEntry::link_target},
    {tag::xattr, &CollectEntry::xattr},
};

std::string bracketed(const tag_view& t) { return "<" + std::string(t.name) + ">"; }

class LineParser {
 public:
  explicit LineParser(CollectEntry* out) : out_(out) {}

  std::string read(const tag_view& t) {
    switch (t.id) {
      case tag::unknown: return "unknown tag " + bracketed(t);
      case tag::add: return op(t, CollectOp::kAdd);
      case tag::upd: return op(t, CollectOp::kUpdate);
      case tag::del: return op(t, CollectOp::kDelete);
      case tag::show: return t.value.empty() ? "" : "SHOW carries a value";
      case tag::add_version: return t.value == "1" ? "" : "ADDV is not 1";
      case tag::version_guid:
      case tag::version_key: return version(t);
      case tag::object_guid: {
        std::string guid;
        if (!line_codec::read_text(t, guid)) return bad_escape(t);
        return once(&seen_bap_, "BAP", [&] { out_->object_guid = std::move(guid); });
      }
      case tag::custom_prop: {
        std::string key, value;
        if (const char* why = line_codec::read_custom(t, key, value)) return why;
        out_->custom_props[std::move(key)] = std::move(value);
        return "";
      }
      default: break;
    }
    for (const IntTag& n : kIntTags)
      if (t.id == n.id) return number(n, t);
    for (const TextTag& x : kTextTags)
      if (t.id == x.id) return text(x, t);
    // REN, ERP and OLDP belong to the journal form, which is never sent.
    return "unknown tag " + bracketed(t);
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
    if (out_->leaf_name && out_->leaf_name->find('/') != std::string::npos) return "LFN holds a '/'";
    return "";
  }

 private:
  static std::string bad_escape(const tag_view& t) { return "bad escape in <" + std::string(t.name) + "%>"; }

  template <class Fn>
  std::string once(bool* seen, const char* name, Fn set) {
    if (*seen) return std::string("repeated <") + name + ">";
    *seen = true;
    set();
    return "";
  }
  std::string op(const tag_view& t, CollectOp kind) {
    if (!t.value.empty()) return "operation tag carries a value";
    return once(&seen_op_, "operation", [&] { out_->op = kind; });
  }
  std::string version(const tag_view& t) {
    std::string guid;
    if (!line_codec::read_text(t, guid)) return bad_escape(t);
    if (guid.empty()) return bracketed(t) + " without a value";
    return once(&seen_version_, "VGID/UKEY", [&] {
      out_->version_guid = std::move(guid);
      out_->keyed_by_version = t.id == tag::version_key;
    });
  }
  std::string number(const IntTag& n, const tag_view& t) {
    int64_t v = 0;
    if (!line_codec::parse_whole_int64(t.value, v) || v < n.min || v > n.max) return "bad number for " + bracketed(t);
    if (out_->*n.field) return "repeated " + bracketed(t);
    out_->*n.field = v;
    return "";
  }
  std::string text(const TextTag& x, const tag_view& t) {
    if (out_->*x.field) return "repeated " + bracketed(t);
    std::string value;
    if (!line_codec::read_text(t, value)) return bad_escape(t);
    out_->*x.field = std::move(value);
    return "";
  }

  CollectEntry* out_;
  bool seen_op_ = false, seen_bap_ = false, seen_version_ = false;
};

}  // namespace

std::string parse_collect_line(std::string_view line, CollectEntry* out) {
  *out = CollectEntry{};
  line_codec::tag_reader tags(line);
  LineParser parser(out);
  tag_view t;
  while (tags.next(t)) {
    std::string err = parser.read(t);
    if (!err.empty()) return err;
  }
  if (tags.fault()) return tags.fault();
  return parser.finish();
}

}  // namespace iiface_server
