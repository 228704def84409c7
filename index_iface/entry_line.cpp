// Writing and reading entry lines (format and tag names: entry_line.h).
#include "entry_line.h"

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "log_writer.h"

namespace {

const char kParseFn[] = "int parse_entry_line(char*, const std::string&, index_iface_props&, std::string*)";

// ---- decimal numbers
//
// Numbers are most of a line's writing cost. Digits are made eight at a time in one 64-bit word (no
// chain of divisions by ten) and stored with one 8-byte write each; a store may run up to seven bytes
// past the number's end, which the next piece of the line overwrites (every number has room for 30).
// What it buys: with copy_short and the record prefetch, add_item ran 12-15% faster than with
// std::to_chars and memcpy in a paired run of bench_add_item (the three measured together).

// The eight decimal digits of v < 100000000, leading zeros kept, as ASCII in memory order.
uint64_t eight_digits(uint32_t v) {
  uint64_t x = (v / 10000) | (static_cast<uint64_t>(v % 10000) << 32);  // two 4-digit halves
  uint64_t hi = ((x * 5243) >> 19) & 0x0000007F0000007FULL;             // each half / 100
  x = hi | ((x - hi * 100) << 16);                                       // four 2-digit quarters
  hi = ((x * 103) >> 10) & 0x000F000F000F000FULL;                        // each quarter / 10
  x = hi | ((x - hi * 10) << 8);                                         // eight digits
  x += 0x3030303030303030ULL;
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  x = __builtin_bswap64(x);
#endif
  return x;
}

// Digits in v, for 10000 <= v < 100000000 (shorter numbers are written from kDigitPairs).
int digit_count_5_to_8(uint32_t v) { return v < 1000000 ? (v < 100000 ? 5 : 6) : (v < 10000000 ? 7 : 8); }

// The two digits of every number below 100.
constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// Writes v < 10000 without leading zeros; the end of the digits.
char* write_up_to_four(char* out, uint32_t v) {
  if (v < 10) {
    *out = static_cast<char>('0' + v);
    return out + 1;
  }
  if (v < 100) {
    memcpy(out, kDigitPairs + 2 * v, 2);
    return out + 2;
  }
  uint32_t high = v / 100;
  uint32_t low = v % 100;
  if (high < 10) {
    *out = static_cast<char>('0' + high);
    memcpy(out + 1, kDigitPairs + 2 * low, 2);
    return out + 3;
  }
  memcpy(out, kDigitPairs + 2 * high, 2);
  memcpy(out + 2, kDigitPairs + 2 * low, 2);
  return out + 4;
}

// Writes v < 100000000 without leading zeros (at least one digit); the end of the digits.
char* write_up_to_eight(char* out, uint32_t v) {
  if (v < 10000) return write_up_to_four(out, v);
  int n = digit_count_5_to_8(v);
  uint64_t digits = eight_digits(v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  digits <<= 8 * (8 - n);
#else
  digits >>= 8 * (8 - n);
#endif
  memcpy(out, &digits, 8);
  return out + n;
}

char* write_eight(char* out, uint32_t v) {
  uint64_t digits = eight_digits(v);
  memcpy(out, &digits, 8);
  return out + 8;
}

char* write_decimal(char* out, uint64_t v) {
  if (v < 100000000u) return write_up_to_eight(out, static_cast<uint32_t>(v));
  uint64_t high = v / 100000000u;
  uint32_t low = static_cast<uint32_t>(v % 100000000u);
  if (high < 100000000u) {
    out = write_up_to_eight(out, static_cast<uint32_t>(high));
  } else {
    out = write_up_to_eight(out, static_cast<uint32_t>(high / 100000000u));
    out = write_eight(out, static_cast<uint32_t>(high % 100000000u));
  }
  return write_eight(out, low);
}

char* write_decimal(char* out, int64_t v) {
  if (v >= 0) return write_decimal(out, static_cast<uint64_t>(v));
  *out = '-';
  return write_decimal(out + 1, uint64_t{0} - static_cast<uint64_t>(v));
}

// ---- short texts

// The first and the last N bytes of from[0, n) to the same places at to, for N <= n <= 2 N.
template <size_t N>
void two_moves(char* to, const char* from, size_t n) {
  char head[N], tail[N];
  memcpy(head, from, N);
  memcpy(tail, from + n - N, N);
  memcpy(to, head, N);
  memcpy(to + n - N, tail, N);
}

// Copies n <= 32 bytes as at most two overlapping moves of a fixed size, without a call to memcpy:
// texts are mostly this short, and both the line writer and the safety scan copy every one (its
// gain was measured with the digit writer above).
void copy_short(char* to, const char* from, size_t n) {
  if (n >= 16) two_moves<16>(to, from, n);
  else if (n >= 8) two_moves<8>(to, from, n);
  else if (n >= 4) two_moves<4>(to, from, n);
  else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

// Writes one line into a buffer sized beforehand for the longest line the record can give (see
// line_bound), so that every piece is a plain copy.
class line_writer {
 public:
  explicit line_writer(char* out) : start_(out), cur_(out) {}
  size_t size() const { return static_cast<size_t>(cur_ - start_); }

  void raw(char c) { *cur_++ = c; }
  void raw(const char* p, size_t n) {
    if (n > 32) memcpy(cur_, p, n);
    else copy_short(cur_, p, n);
    cur_ += n;
  }
  void raw(const std::string& s) { raw(s.data(), s.size()); }
  template <size_t N>
  void raw(const char (&s)[N]) {
    raw(s, N - 1);
  }
  // "|<name>".
  template <size_t N>
  void tag(const char (&name)[N]) {
    raw('|');
    raw('<');
    raw(name, N - 1);
    raw('>');
  }
  template <size_t N>
  void text(const char (&name)[N], const std::string& value) {
    tag(name);
    raw(value);
  }
  // Numbers are decimal as the C formats print integers ("%lld", "%ld", "%d", "%u": no padding, "-"
  // only when negative); every 64-bit value fits in the 30 bytes each has.
  template <size_t N, typename T>
  void number(const char (&name)[N], T value) {
    static_assert(std::is_integral<T>::value && sizeof(T) <= 8, "an integer of at most 64 bits");
    tag(name);
    if (std::is_signed<T>::value) cur_ = write_decimal(cur_, static_cast<int64_t>(value));
    else cur_ = write_decimal(cur_, static_cast<uint64_t>(value));
  }

 private:
  char* start_;
  char* cur_;
};

// Room for the fixed part of any line: its ends and every marker and number tag at its longest.
constexpr size_t kFixedLineBound = 640;
// Room for one text tag besides its value.
constexpr size_t kTextTagBound = 8;

size_t line_bound(const index_iface_props& p, const std::string& sync_folder) {
  size_t n = kFixedLineBound + p.path.size() + sync_folder.size() + p.version_guid.size() + p.object_guid.size() +
             p.parent_guid.size() + p.link_target.size() + p.xattr.size() + 6 * kTextTagBound;
  for (const auto& kv : p.custom_props)
    n += kTextTagBound + sizeof(entry_tag::kCustomPrefix) + kv.first.size() + 1 + kv.second.size();
  return n;
}

// The object type code of the OTYP tag, or -1 for none.
int object_type(index_iface_props::ops op, const index_iface_props& p) {
  if (p.is_extent == 1) return 1;
  if (!p.mode_valid) return -1;
  switch (p.mode & 0xF000u) {
    case 0x8000u: return 1;
    case 0x4000u: return op == index_iface_props::IDX_OP_DEL ? 1 : 4;
    case 0x6000u: return 7;
    case 0x2000u: return 8;
    case 0x1000u: return 6;
    default: return -1;
  }
}

void add_op_group(line_writer& line, index_iface_props::ops op, const index_iface_props& p, bool to_journal) {
  using namespace entry_tag;
  switch (op) {
    case index_iface_props::IDX_OP_ADD:
      line.tag(kAdd);
      line.tag(kShow);
      if (p.vtime != -1) line.number(kVtime, static_cast<long long>(p.vtime));
      if (p.vtime_sec != -1) line.number(kVtimeSec, static_cast<long>(p.vtime_sec));
      break;
    case index_iface_props::IDX_OP_UPD: line.tag(kUpd); break;
    case index_iface_props::IDX_OP_DEL: line.tag(kDel); break;
    case index_iface_props::IDX_OP_REN:
      if (to_journal) line.tag(kRen);
      else line.tag(kUpd);
      break;
    default: break;
  }
}

void add_identity_group(line_writer& line, index_iface_props::ops op, const index_iface_props& p,
                        bool to_journal) {
  using namespace entry_tag;
  bool extent_update = !to_journal && p.is_extent == 1 && op == index_iface_props::IDX_OP_UPD;
  if (extent_update) {
    // Extent updates are keyed by version in the collect file; without a version there is no key.
    if (p.version_guid.empty()) return;
    line.text(kVersionKey, p.version_guid);
  } else if (!p.version_guid.empty()) {
    line.text(kVersionGuid, p.version_guid);
  }
  line.text(kObjectGuid, p.object_guid);
  if (!p.parent_guid.empty()) line.text(kParentGuid, p.parent_guid);
}

void add_attributes(line_writer& line, const index_iface_props& p) {
  using namespace entry_tag;
  bool item = p.is_extent != 1;
  if (p.size != -1) line.number(kSize, static_cast<long long>(p.size));
  if (p.mode_valid && item) line.number(kMode, p.mode);
  if (p.uid_valid && item) line.number(kUid, p.uid);
  if (p.gid_valid && item) line.number(kGid, p.gid);
  if (p.atime != -1 && item) line.number(kAtime, static_cast<long>(p.atime));
  if (p.ctime != -1 && item) line.number(kCtime, static_cast<long>(p.ctime));
  if (p.mtime != -1 && item) line.number(kMtime, static_cast<long>(p.mtime));
  if (p.dtime != -1) line.number(kDtime, static_cast<long long>(p.dtime));
  if (p.extent_present != -1) line.number(kExtentPresent, p.extent_present);
  if (p.extent_size != -1 && item) line.number(kExtentSize, static_cast<long long>(p.extent_size));
  if (p.is_extent != -1) line.number(kIsExtent, p.is_extent);
  if (p.extent_number != -1) line.number(kExtentNumber, static_cast<long long>(p.extent_number));
  if (!p.link_target.empty()) line.text(kLinkTarget, p.link_target);
  if (!p.xattr.empty()) line.text(kXattr, p.xattr);
  for (const auto& kv : p.custom_props) {
    line.tag(kCustomProp);
    line.raw(kCustomPrefix);
    line.raw(kv.first);
    line.raw(':');
    line.raw(kv.second);
  }
}

void add_path(line_writer& line, const index_iface_props& p, bool to_journal, const std::string& sync_folder) {
  if (p.path.empty()) return;
  if (to_journal) {
    line.text(entry_tag::kPath, sync_folder);
    if (p.path != "/") line.raw(p.path);  // the share root journals as the content root alone
    return;
  }
  // The leaf name; for the share root, its own name under the content root.
  line.tag(entry_tag::kLeafName);
  if (p.path == "/") {
    if (!sync_folder.empty()) line.raw(sync_folder.data() + 1, sync_folder.size() - 1);
    return;
  }
  size_t slash = p.path.rfind('/');
  size_t from = slash == std::string::npos ? 0 : slash + 1;
  line.raw(p.path.data() + from, p.path.size() - from);
}

}  // namespace

namespace {

// Writes the line for p at out, which has room for line_bound(p, sync_folder) bytes; its length.
size_t write_line_at(char* out, index_iface_props::ops op, const index_iface_props& p, bool to_journal,
                     const std::string& sync_folder) {
  line_writer line(out);
  line.raw(entry_tag::kLineStart);
  add_op_group(line, op, p, to_journal);
  if (p.is_extent != 1) {
    line.tag(entry_tag::kAddVersion);
    line.raw('1');
  }
  add_identity_group(line, op, p, to_journal);
  int type = object_type(op, p);
  if (type != -1) line.number(entry_tag::kObjectType, type);
  add_attributes(line, p);
  add_path(line, p, to_journal, sync_folder);
  line.raw("|\n");
  return line.size();
}

// Room kept between lines; a line that needs more gets a buffer of its own size, let go afterwards.
constexpr size_t kKeptLineRoom = 1u << 16;

struct line_room {
  std::unique_ptr<char[]> bytes;
  size_t size = 0;
};
thread_local line_room t_line_room;

}  // namespace

std::string build_entry_line(index_iface_props::ops op, const index_iface_props& p, bool to_journal,
                             const std::string& sync_folder) {
  std::string line;
  append_entry_line(line, op, p, to_journal, sync_folder);
  return line;
}

void append_entry_line(std::string& out, index_iface_props::ops op, const index_iface_props& p, bool to_journal,
                       const std::string& sync_folder) {
  thread_line line(op, p, to_journal, sync_folder);
  out.append(line.data(), line.size());
}

thread_line::thread_line(index_iface_props::ops op, const index_iface_props& props, bool to_journal,
                         const std::string& sync_folder, const std::string* old_path) {
  line_room& room = t_line_room;
  const bool with_old_path = to_journal && old_path != nullptr && !old_path->empty();
  // Only an add carries its version time to the index server; a journal keeps every change's, so
  // that a replayed change is seen by the same queries as the live one.
  const bool with_vtime = to_journal && op != index_iface_props::IDX_OP_ADD && props.vtime != -1;
  size_t bound = line_bound(props, sync_folder) + 2 * kTextTagBound + 32;
  if (with_old_path) bound += sync_folder.size() + old_path->size();
  if (bound > room.size) {
    // Grown without copying: no earlier line is needed again.
    const size_t size = std::max(bound, size_t{4096});
    room.bytes.reset(new char[size]);
    room.size = size;
  }
  data_ = room.bytes.get();
  size_ = write_line_at(room.bytes.get(), op, props, to_journal, sync_folder);
  if (with_vtime || with_old_path) {
    // The line ends "|\n": its last "|" opens the first added tag.
    std::string tail;
    if (with_vtime) tail += std::string("<") + entry_tag::kVtime + ">" + std::to_string(props.vtime) + "|";
    if (with_old_path) tail += std::string("<") + entry_tag::kOldPath + ">" + sync_folder + *old_path + "|";
    tail += "\n";
    memcpy(room.bytes.get() + size_ - 1, tail.data(), tail.size());
    size_ += tail.size() - 1;
  }
}

thread_line::~thread_line() {
  line_room& room = t_line_room;
  if (room.size > kKeptLineRoom) {
    room.bytes.reset();
    room.size = 0;
  }
}

// ---- reader

namespace {

// One token of a line, NUL-terminated in place.
struct token {
  char* text;
  size_t size;
};

// The delimiter sets of a line: "|<>" between tag names and values, ":|" inside a custom property.
// Each byte is ordinary, a delimiter, or the NUL that ends the line.
enum byte_class : unsigned char { kOrdinary, kDelimiter, kEnd };
struct delimiter_set {
  byte_class of[256];
};
constexpr delimiter_set make_delimiter_set(const char* delimiters) {
  delimiter_set set{};
  for (const char* d = delimiters; *d; ++d) set.of[static_cast<unsigned char>(*d)] = kDelimiter;
  set.of[0] = kEnd;
  return set;
}
constexpr delimiter_set kTagDelimiters = make_delimiter_set("|<>");
constexpr delimiter_set kCustomDelimiters = make_delimiter_set(":|");

// The tokens of one line as strtok_r gives them, in one pass and without copies: delimiters before
// a token are skipped, the delimiter after it is overwritten with a NUL and the scan goes on behind
// it. Empty tokens are never returned.
class line_tokens {
 public:
  explicit line_tokens(char* line) : rest_(line) {}
  // False at the end of the line.
  bool next(token& tok, const delimiter_set& set = kTagDelimiters) {
    unsigned char* p = reinterpret_cast<unsigned char*>(rest_);
    while (set.of[*p] == kDelimiter) ++p;
    if (set.of[*p] == kEnd) {
      rest_ = reinterpret_cast<char*>(p);
      return false;
    }
    unsigned char* start = p;
    while (set.of[*p] == kOrdinary) ++p;
    tok = {reinterpret_cast<char*>(start), static_cast<size_t>(p - start)};
    if (*p != '\0') *p++ = '\0';
    rest_ = reinterpret_cast<char*>(p);
    return true;
  }

 private:
  char* rest_;
};

// Numbers are read back as the C formats the writer's numbers were once read with ("%lld", "%ld",
// "%d", "%u") read them, so that old journals keep their meaning: leading white space, an optional
// sign, at least one decimal digit, and the value ends at the first other byte. A value that does
// not parse leaves the field at its default.
struct decimal {
  bool negative;
  bool overflow;  // the digits exceed 64 bits
  unsigned long long magnitude;
};

bool scan_decimal(const char* s, decimal& out) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  out.negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  if (*s < '0' || *s > '9') return false;
  out.overflow = false;
  out.magnitude = 0;
  for (; *s >= '0' && *s <= '9'; ++s) {
    unsigned long long m;
    if (__builtin_mul_overflow(out.magnitude, 10u, &m) ||
        __builtin_add_overflow(m, static_cast<unsigned>(*s - '0'), &out.magnitude))
      out.overflow = true;
  }
  return true;
}

// strtoll's rule: out of range saturates at the type's limits.
template <typename T>
T to_signed(const decimal& d) {
  const unsigned long long max = static_cast<unsigned long long>(std::numeric_limits<T>::max());
  if (d.negative)
    return d.overflow || d.magnitude > max + 1 ? std::numeric_limits<T>::min()
                                               : static_cast<T>(0ull - d.magnitude);
  return d.overflow || d.magnitude > max ? std::numeric_limits<T>::max() : static_cast<T>(d.magnitude);
}

// strtoul's rule: a "-" negates modulo the type's range; too many digits saturate at its maximum.
template <typename T>
T to_unsigned(const decimal& d) {
  if (d.overflow || d.magnitude > std::numeric_limits<T>::max()) return std::numeric_limits<T>::max();
  return static_cast<T>(d.negative ? 0ull - d.magnitude : d.magnitude);
}

// "%lld" and "%ld".
template <typename C, typename T>
void scan_signed(const token& v, T& field) {
  decimal d;
  if (scan_decimal(v.text, d)) field = static_cast<T>(to_signed<C>(d));
}
// "%d" reads through a long and keeps its low bits; "%u" likewise through an unsigned long.
void scan_d(const token& v, int32_t& field) {
  decimal d;
  if (scan_decimal(v.text, d)) field = static_cast<int32_t>(static_cast<int>(to_signed<long>(d)));
}
void scan_u(const token& v, uint32_t& field) {
  decimal d;
  if (scan_decimal(v.text, d)) field = static_cast<unsigned int>(to_unsigned<unsigned long>(d));
}

enum class tag_kind : unsigned char {
  other,  // "*??", SHOW, ADDV, OTYP, LFN, values read as names, unknown names: skipped
  op_add, op_upd, op_del, op_ren, custom_prop, path, old_path, version_key,
  version_guid, object_guid, parent_guid, link_target, xattr,  // text values
  mode, uid, gid,                                              // "%u", and the validity flag
  size, vtime, dtime, extent_size, extent_number,              // "%lld"
  atime, ctime, mtime, vtime_sec,                              // "%ld"
  extent_present, is_extent,                                   // "%d"
};

tag_kind find_tag(const token& t) {
  using namespace entry_tag;
  using k = tag_kind;
  auto is = [&t](const auto& name) { return t.size == sizeof(name) - 1 && memcmp(t.text, name, t.size) == 0; };
  switch (t.text[0]) {
    case 'A': return is(kAdd) ? k::op_add : is(kAtime) ? k::atime : k::other;
    case 'B': return is(kObjectGuid) ? k::object_guid : k::other;
    case 'C': return is(kCustomProp) ? k::custom_prop : is(kCtime) ? k::ctime : k::other;
    case 'D': return is(kDel) ? k::op_del : is(kDtime) ? k::dtime : k::other;
    case 'E':
      return is(kParentGuid)      ? k::parent_guid
             : is(kPath)          ? k::path
             : is(kExtentSize)    ? k::extent_size
             : is(kExtentNumber)  ? k::extent_number
             : is(kExtentPresent) ? k::extent_present
                                  : k::other;
    case 'F': return is(kSize) ? k::size : k::other;
    case 'G': return is(kGid) ? k::gid : k::other;
    case 'I': return is(kIsExtent) ? k::is_extent : k::other;
    case 'L': return is(kLinkTarget) ? k::link_target : k::other;
    case 'M': return is(kMode) ? k::mode : is(kMtime) ? k::mtime : k::other;
    case 'O': return is(kOldPath) ? k::old_path : k::other;
    case 'R': return is(kRen) ? k::op_ren : k::other;
    case 'U': return is(kUpd) ? k::op_upd : is(kVersionKey) ? k::version_key : is(kUid) ? k::uid : k::other;
    case 'V': return is(kVersionGuid) ? k::version_guid : is(kVtime) ? k::vtime : is(kVtimeSec) ? k::vtime_sec : k::other;
    case 'X': return is(kXattr) ? k::xattr : k::other;
    default: return k::other;
  }
}

// A tag whose value is the next token, with that value.
void read_value(tag_kind kind, const token& v, index_iface_props& o) {
  using k = tag_kind;
  switch (kind) {
    case k::version_guid: o.version_guid.assign(v.text, v.size); break;
    case k::object_guid: o.object_guid.assign(v.text, v.size); break;
    case k::parent_guid: o.parent_guid.assign(v.text, v.size); break;
    case k::link_target: o.link_target.assign(v.text, v.size); break;
    case k::xattr: o.xattr.assign(v.text, v.size); break;
    // The validity flags follow the presence of the tag, not the value.
    case k::mode: scan_u(v, o.mode); o.mode_valid = true; break;
    case k::uid: scan_u(v, o.uid); o.uid_valid = true; break;
    case k::gid: scan_u(v, o.gid); o.gid_valid = true; break;
    case k::size: scan_signed<long long>(v, o.size); break;
    case k::vtime: scan_signed<long long>(v, o.vtime); break;
    case k::dtime: scan_signed<long long>(v, o.dtime); break;
    case k::extent_size: scan_signed<long long>(v, o.extent_size); break;
    case k::extent_number: scan_signed<long long>(v, o.extent_number); break;
    case k::atime: scan_signed<long>(v, o.atime); break;
    case k::ctime: scan_signed<long>(v, o.ctime); break;
    case k::mtime: scan_signed<long>(v, o.mtime); break;
    case k::vtime_sec: scan_signed<long>(v, o.vtime_sec); break;
    case k::extent_present: scan_d(v, o.extent_present); break;
    case k::is_extent: scan_d(v, o.is_extent); break;
    default: break;
  }
}

void read_custom_prop(line_tokens& tokens, index_iface_props& out) {
  token key, value;
  if (!tokens.next(key, kCustomDelimiters)) return;
  const bool has_value = tokens.next(value, kCustomDelimiters);
  // The "custom_" prefix is dropped without being compared.
  const size_t prefix = sizeof(entry_tag::kCustomPrefix) - 1;
  std::string name = key.size > prefix ? std::string(key.text + prefix, key.size - prefix) : std::string();
  std::string& slot = out.custom_props[std::move(name)];
  if (has_value) slot.assign(value.text, value.size);
  else slot.clear();
}

// A journalled path is sync_folder + path, where path is empty (the share root) or begins with "/".
// Anything else was written under another content root and would replay a wrong path.
int read_path(const token& value, const std::string& sync_folder, std::string& out) {
  size_t n = sync_folder.size();
  bool below = strncmp(value.text, sync_folder.c_str(), n) == 0 && (value.text[n] == '\0' || value.text[n] == '/');
  if (!below) {
    ZO_LOG(-1, kParseFn, "INDEX_IFACE: Error: journalled path [%s] does not lie below the content root [%s].",
           value.text, sync_folder.c_str());
    return EINVAL;
  }
  out.assign(value.text + n, value.size - n);
  return 0;
}

}  // namespace

int parse_entry_line(char* line, const std::string& sync_folder, index_iface_props& out, std::string* old_path) {
  if (old_path) old_path->clear();
  using k = tag_kind;
  line_tokens tokens(line);
  bool keyed_by_version = false;
  token tok, value;
  // A tag whose value is missing reads nothing: the line has ended.
  while (tokens.next(tok)) {
    switch (tag_kind kind = find_tag(tok)) {
      case k::other: break;
      case k::op_add: out.idx_ops = index_iface_props::IDX_OP_ADD; break;
      case k::op_upd: out.idx_ops = index_iface_props::IDX_OP_UPD; break;
      case k::op_del: out.idx_ops = index_iface_props::IDX_OP_DEL; break;
      case k::op_ren: out.idx_ops = index_iface_props::IDX_OP_REN; break;
      case k::custom_prop: read_custom_prop(tokens, out); break;
      case k::path:
        if (tokens.next(value))
          if (int r = read_path(value, sync_folder, out.path)) return r;
        break;
      case k::old_path:
        if (tokens.next(value) && old_path)
          if (int r = read_path(value, sync_folder, *old_path)) return r;
        break;
      case k::version_key:
        if (tokens.next(value)) out.version_guid.assign(value.text, value.size);
        keyed_by_version = true;
        break;
      default:
        if (tokens.next(value)) read_value(kind, value, out);
        break;
    }
  }
  if (keyed_by_version && out.object_guid.empty()) out.object_guid = out.version_guid;
  return 0;
}

// ---- line safety

namespace {

// Bytes a text value may not hold: a newline or NUL ends or cuts the line, "|", "<" and ">" split it
// into other tokens; custom keys and values are also split at ":". Every mutation scans all its
// texts, so they are read sixteen bytes at a time.
typedef unsigned char bytes16 __attribute__((vector_size(16)));

bool any_forbidden(bytes16 v, bool colon) {
  bytes16 hit = (v == 0) | (v == '\n') | (v == '|') | ((v | 2) == '>');  // '>' and '<' differ in bit 1
  if (colon) hit |= (v == ':');
  uint64_t halves[2];
  memcpy(halves, &hit, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

bytes16 load16(const char* at) {
  bytes16 v;
  memcpy(&v, at, sizeof v);
  return v;
}

// A text shorter than sixteen bytes in one vector, the rest of it a harmless letter.
bytes16 load_short(const char* at, size_t n) {
  char padded[16];
  memset(padded, 'a', sizeof padded);
  copy_short(padded, at, n);
  return load16(padded);
}

bool carries(const std::string& value, bool colon) {
  const char* at = value.data();
  size_t n = value.size();
  if (n == 0) return true;
  if (n < 16) return !any_forbidden(load_short(at, n), colon);
  for (size_t i = 0; i + 16 < n; i += 16)
    if (any_forbidden(load16(at + i), colon)) return false;
  return !any_forbidden(load16(at + n - 16), colon);  // the last sixteen, overlapping the loop's last
}

int refuse(const char* function, const char* field, const std::string& value) {
  ZO_LOG(-1, function, "INDEX_IFACE: Error: %s [%s] holds a character that a journal line cannot carry.", field,
         value.c_str());
  return EINVAL;
}

}  // namespace

int check_line_safe(const index_iface_props& p, const char* function) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"path", &p.path},           {"version_guid", &p.version_guid}, {"object_guid", &p.object_guid},
      {"parent_guid", &p.parent_guid}, {"link_target", &p.link_target}, {"xattr", &p.xattr}};
  for (const auto& f : fields)
    if (!carries(*f.second, false)) return refuse(function, f.first, *f.second);
  for (const auto& kv : p.custom_props) {
    if (kv.first.empty() || !carries(kv.first, true)) return refuse(function, "custom property key", kv.first);
    if (kv.second.empty() || !carries(kv.second, true))
      return refuse(function, "custom property value", kv.second);
  }
  return 0;
}
