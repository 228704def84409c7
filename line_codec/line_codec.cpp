// The entry line's spelling, value encoding, numbers, tag writer and tag reader (line_codec.h).
#include "line_codec.h"

#include <charconv>
#include <limits>

namespace line_codec {

// ---- the tag table

const tag_info kTags[] = {
    {tag::add, names::kAdd, value_kind::marker},
    {tag::show, names::kShow, value_kind::marker},
    {tag::vtime, names::kVtime, value_kind::number},
    {tag::vtime_sec, names::kVtimeSec, value_kind::number},
    {tag::upd, names::kUpd, value_kind::marker},
    {tag::del, names::kDel, value_kind::marker},
    {tag::ren, names::kRen, value_kind::marker},
    {tag::add_version, names::kAddVersion, value_kind::number},
    {tag::version_guid, names::kVersionGuid, value_kind::text},
    {tag::version_key, names::kVersionKey, value_kind::text},
    {tag::object_guid, names::kObjectGuid, value_kind::text},
    {tag::parent_guid, names::kParentGuid, value_kind::text},
    {tag::object_type, names::kObjectType, value_kind::number},
    {tag::size, names::kSize, value_kind::number},
    {tag::mode, names::kMode, value_kind::number},
    {tag::uid, names::kUid, value_kind::number},
    {tag::gid, names::kGid, value_kind::number},
    {tag::atime, names::kAtime, value_kind::number},
    {tag::ctime, names::kCtime, value_kind::number},
    {tag::mtime, names::kMtime, value_kind::number},
    {tag::dtime, names::kDtime, value_kind::number},
    {tag::extent_present, names::kExtentPresent, value_kind::number},
    {tag::extent_size, names::kExtentSize, value_kind::number},
    {tag::is_extent, names::kIsExtent, value_kind::number},
    {tag::extent_number, names::kExtentNumber, value_kind::number},
    {tag::link_target, names::kLinkTarget, value_kind::text},
    {tag::xattr, names::kXattr, value_kind::text},
    {tag::custom_prop, names::kCustomProp, value_kind::custom},
    {tag::path, names::kPath, value_kind::text},
    {tag::leaf_name, names::kLeafName, value_kind::text},
    {tag::old_path, names::kOldPath, value_kind::text},
};
// Counted from the array, so a new row is included by itself. The row's place still matters:
// info_of() indexes the table with the tag's enum value less one, so rows and enumerators must
// keep one order.
const size_t kTagCount = sizeof(kTags) / sizeof(kTags[0]);

namespace {

// The bytes that a coded value writes escaped: those that end or split a value, the escape itself,
// and the carriage return (so that no line-ending conversion can change a coded value).
constexpr bool escaped(unsigned char c) {
  // This set is wider than what forces a text into the coded form: plain_text() accepts '%', '\r'
  // and ':', but once a value is coded they are escaped too.
  return c == 0 || c == '\n' || c == '\r' || c == '%' || c == '|' || c == '<' || c == '>' || c == ':';
}
struct escape_table {
  bool of[256];
};
// Evaluated at compile time, so encode() pays one lookup per byte. The counter is an int because
// an unsigned char could never reach 256.
constexpr escape_table make_escape_table() {
  escape_table t{};
  for (int c = 0; c < 256; ++c) t.of[c] = escaped(static_cast<unsigned char>(c));
  return t;
}
constexpr escape_table kEscaped = make_escape_table();
constexpr char kHex[] = "0123456789ABCDEF";

// Lower-case digits are accepted as well, although encode() writes only upper-case ones.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Room is not checked: out must have coded_bound(n) bytes. For example "a|b" becomes "a%7Cb",
// since '|' is 0x7C: 7 from the high half, 12 or 'C' from the low one.
char* encode(char* out, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, since a plain char may be negative from 0x80 up and would index before the table.
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (!kEscaped.of[c]) {
      *out++ = static_cast<char>(c);
      continue;
    }
    out[0] = '%';
    out[1] = kHex[c >> 4];
    out[2] = kHex[c & 15];
    out += 3;
  }
  return out;
}

void append_encoded(std::string& out, std::string_view v) {
  const size_t at = out.size();
  // Grown to the worst case, then cut to what was written: "a|b" adds nine bytes here and keeps
  // five. The resize may move the buffer, so v must not view out itself.
  out.resize(at + coded_bound(v.size()));
  char* end = encode(&out[at], v.data(), v.size());
  out.resize(static_cast<size_t>(end - out.data()));
}

bool append_decoded(std::string& out, std::string_view coded) {
  // Decoding never lengthens a value, so this one reservation covers every append below.
  out.reserve(out.size() + coded.size());
  const char* p = coded.data();
  const char* const end = p + coded.size();
  while (p != end) {
    const char* pct = static_cast<const char*>(memchr(p, '%', static_cast<size_t>(end - p)));
    if (pct == nullptr) {
      out.append(p, static_cast<size_t>(end - p));
      return true;
    }
    out.append(p, static_cast<size_t>(pct - p));
    // The '%' and both digits must lie within the value: "%4" leaves two bytes and is refused
    // before pct[2] is read.
    if (end - pct < 3) return false;
    const int hi = hex_value(pct[1]), lo = hex_value(pct[2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi << 4 | lo));
    p = pct + 3;
  }
  // Reached when the value is empty or ends in an escape.
  return true;
}

bool parse_whole_int64(std::string_view text, int64_t& out) {
  // At most 30 bytes, as the index server has always read them.
  if (text.empty() || text.size() > 30) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first byte it cannot use, so the end test refuses "12x", and ec
  // reports 9223372036854775808 as out of range. out is untouched on failure.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  out = v;
  return true;
}

// ---- writer

void tag_writer::custom(std::string_view key, std::string_view value) {
  // One mark covers the whole tag, so a single unfit half codes both: key "a:b" with value "c"
  // gives "|<CPRP%>custom_a%3Ab:c".
  if (plain_custom(key) && plain_custom(value)) {
    tag(names::kCustomProp);
    raw(kCustomPrefix, sizeof kCustomPrefix - 1);
    raw(key);
    raw(':');
    raw(value);
    return;
  }
  // Both halves coded, so that the one ':' left as it is separates them.
  coded_tag(names::kCustomProp);
  // The prefix stays uncoded in both forms, which lets read_custom() compare it before decoding
  // anything.
  raw(kCustomPrefix, sizeof kCustomPrefix - 1);
  coded(key);
  raw(':');
  coded(value);
}

// ---- reader

tag_reader::tag_reader(std::string_view line) : line_(line.data()), cur_(line.data()), last_(line.data()) {
  const size_t start = sizeof kLineStart - 1;
  if (line.size() < start || memcmp(line.data(), kLineStart, start) != 0) {
    fail("line does not begin with *??", line_);
    return;
  }
  if (line.size() < start + 1 || line.back() != '|') {
    fail("line does not end with |", line_ + line.size());
    return;
  }
  if (const void* nul = memchr(line.data(), '\0', line.size())) {
    fail("line holds a NUL", static_cast<const char*>(nul));
    return;
  }
  cur_ = line_ + start;
  last_ = line_ + line.size() - 1;
}

bool tag_reader::fail(const char* what, const char* at) {
  fault_ = what;
  fault_offset_ = static_cast<size_t>(at - line_);
  return false;
}

bool read_text(const tag_view& t, std::string& out) {
  if (!t.coded) {
    out.append(t.value.data(), t.value.size());
    return true;
  }
  return append_decoded(out, t.value);
}

const char* read_custom(const tag_view& t, std::string& key, std::string& value) {
  key.clear();
  value.clear();
  std::string_view v = t.value;
  const size_t prefix = sizeof kCustomPrefix - 1;
  if (v.size() < prefix || memcmp(v.data(), kCustomPrefix, prefix) != 0) return "CPRP without the custom_ prefix";
  v.remove_prefix(prefix);
  // The first ':' splits, and before decoding: a plain "custom_k:a:b" gives key "k" and value
  // "a:b", while a ':' inside a coded key is still "%3A" here.
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return "CPRP without key:value";
  if (!t.coded) {
    key.assign(v.data(), colon);
    value.assign(v.data() + colon + 1, v.size() - colon - 1);
    return nullptr;
  }
  // After a bad escape, key and value may hold decoded parts.
  if (!append_decoded(key, v.substr(0, colon)) || !append_decoded(value, v.substr(colon + 1)))
    return "bad escape in a coded value";
  return nullptr;
}

}  // namespace line_codec
