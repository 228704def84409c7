// line_codec: the entry line, the one text record of journal files and collect files, for every
// program that writes or reads one (the library, the iiface tools, the reference server).
//
// A line is "*??", a run of tags "|<NAME>value", and "|\n" (docs/formats.md has the grammar). A text
// value that the plain form can carry is written as it is; any other one (a byte a reader would
// take for a delimiter, a NUL, an empty custom key or value) is written in the coded form: the tag's
// name is followed by '%' ("|<ERP%>...") and the value is percent-escaped. No plain tag's name ends in
// '%', so a coded value can never be taken for a plain one, and every line without a coded tag reads
// exactly as lines always did.
//
// This header holds the format's spelling (line ends, tag names, the tag table), the value encoding,
// a writer of tags into a buffer sized beforehand, and a reader that walks the tags of one line.
// entry_record.h maps lines to and from the library's record type. Nothing here allocates except the
// decoding into a std::string, logs or throws (but std::bad_alloc).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "hot_path.h"

namespace line_codec {

// ---- spelling

constexpr char kLineStart[] = "*??";
// The last byte of a coded tag's name, after the tag's own name.
constexpr char kCodedMark = '%';
// Every custom property's value begins with this prefix, then its key, ':' and its value.
constexpr char kCustomPrefix[] = "custom_";

namespace names {
constexpr char kAdd[] = "ADD";
constexpr char kShow[] = "SHOW";
constexpr char kVtime[] = "VTIM";
constexpr char kVtimeSec[] = "VTMS";
constexpr char kUpd[] = "UPD";
constexpr char kDel[] = "DEL";
constexpr char kRen[] = "REN";
constexpr char kAddVersion[] = "ADDV";
constexpr char kVersionGuid[] = "VGID";
constexpr char kVersionKey[] = "UKEY";
constexpr char kObjectGuid[] = "BAP";
constexpr char kParentGuid[] = "EPG";
constexpr char kObjectType[] = "OTYP";
constexpr char kSize[] = "FS";
constexpr char kMode[] = "MODE";
constexpr char kUid[] = "UID";
constexpr char kGid[] = "GID";
constexpr char kAtime[] = "ATIME";
constexpr char kCtime[] = "CTIME";
constexpr char kMtime[] = "MTIME";
constexpr char kDtime[] = "DTIM";
constexpr char kExtentPresent[] = "EXTP";
constexpr char kExtentSize[] = "EXSZ";
constexpr char kIsExtent[] = "IEXT";
constexpr char kExtentNumber[] = "EXTN";
constexpr char kLinkTarget[] = "LNKT";
constexpr char kXattr[] = "XATTR";
constexpr char kCustomProp[] = "CPRP";
constexpr char kPath[] = "ERP";
constexpr char kLeafName[] = "LFN";
// Journal form only, last on the line: where a renamed or moved item was (content root + path).
constexpr char kOldPath[] = "OLDP";
}  // namespace names

enum class tag : uint8_t {
  unknown,
  add, show, vtime, vtime_sec, upd, del, ren, add_version, version_guid, version_key, object_guid,
  parent_guid, object_type, size, mode, uid, gid, atime, ctime, mtime, dtime, extent_present,
  extent_size, is_extent, extent_number, link_target, xattr, custom_prop, path, leaf_name, old_path,
};

// What a tag's value is: nothing (a marker), a decimal number, a text, or a custom property.
// Only texts and custom properties have a coded form.
enum class value_kind : uint8_t { marker, number, text, custom };

struct tag_info {
  tag id;
  const char* name;
  value_kind kind;
};
// The tag table: every known tag, in the order a line carries them (docs/formats.md).
extern const tag_info kTags[];
extern const size_t kTagCount;

// The tag of a name (without the coded mark); tag::unknown for a name the table does not hold.
inline tag find_tag(const char* name, size_t size);
// The table's entry of t, which is not tag::unknown.
inline const tag_info& info_of(tag t);

// ---- the value encoding

// True when the bytes can be written as the plain value of a text tag: no NUL, newline, '|', '<'
// or '>'. Read sixteen bytes at a time: every recorded text is judged once per line.
inline bool plain_text(const char* p, size_t n);
inline bool plain_text(std::string_view v) { return plain_text(v.data(), v.size()); }
// The same for a custom key or value, which also holds no ':' and is not empty.
inline bool plain_custom(const char* p, size_t n);
inline bool plain_custom(std::string_view v) { return plain_custom(v.data(), v.size()); }

// The most bytes encode() writes for n bytes.
constexpr size_t coded_bound(size_t n) { return 3 * n; }
// Writes the coded form of p[0, n) at out: every NUL, newline, carriage return, '%', '|', '<', '>'
// and ':' as '%' and two upper-case hex digits, every other byte as it is. The end of what it wrote.
char* encode(char* out, const char* p, size_t n);
void append_encoded(std::string& out, std::string_view v);
// Appends the bytes of a coded value to out; false (out then holds a part) when a '%' is not
// followed by two hex digits.
bool append_decoded(std::string& out, std::string_view coded);

// ---- numbers

// Writes v as decimal without padding, '-' only when negative, at out; the end of the digits. The
// store may reach up to seven bytes past the end (the next piece written overwrites them), so out
// needs room for 30 bytes.
inline char* write_decimal(char* out, uint64_t v);
inline char* write_decimal(char* out, int64_t v);

// A decimal as the C formats ("%lld", "%ld", "%d", "%u") read it: leading white space, an optional
// sign, at least one digit, ending at the first other byte. The library's journals keep that
// meaning. False when no digit was found.
struct c_decimal {
  bool negative = false;
  bool overflow = false;  // the digits exceed 64 bits
  unsigned long long magnitude = 0;
};
// Inline: a replayed line reads some fifteen numbers.
inline bool scan_c_decimal(std::string_view text, c_decimal& out) {
  const char* s = text.data();
  const char* const end = s + text.size();
  while (s != end && (*s == ' ' || (*s >= '\t' && *s <= '\r'))) ++s;
  out.negative = s != end && *s == '-';
  if (s != end && (*s == '-' || *s == '+')) ++s;
  if (s == end || *s < '0' || *s > '9') return false;
  out.overflow = false;
  out.magnitude = 0;
  // Nineteen digits cannot exceed 64 bits: only the ones after them are checked.
  const char* const unchecked = end - s > 19 ? s + 19 : end;
  for (; s != unchecked && *s >= '0' && *s <= '9'; ++s)
    out.magnitude = out.magnitude * 10u + static_cast<unsigned>(*s - '0');
  for (; s != end && *s >= '0' && *s <= '9'; ++s) {
    unsigned long long m;
    if (__builtin_mul_overflow(out.magnitude, 10u, &m) ||
        __builtin_add_overflow(m, static_cast<unsigned>(*s - '0'), &out.magnitude))
      out.overflow = true;
  }
  return true;
}
// The whole text as a decimal 64-bit number ("-" and digits only), as the index server requires.
bool parse_whole_int64(std::string_view text, int64_t& out);

// ---- writer

namespace detail {
inline bool copy_if_plain(char* to, const char* from, size_t n);
}

// Writes the tags of one line into a buffer that has room for all of it (the caller sizes it from
// the values: at most kTagRoom bytes per tag besides its value, coded_bound() of each text and 30
// bytes per number, and kStoreRoom beyond the line). Short copies are made inline: texts are mostly
// short.
class tag_writer {
 public:
  static constexpr size_t kTagRoom = 16;  // "|<", the longest name, "%>"
  static constexpr size_t kNumberRoom = 30;
  static constexpr size_t kStoreRoom = 16;  // a short text is stored as a whole vector

  explicit tag_writer(char* out) : start_(out), cur_(out) {}
  size_t size() const { return static_cast<size_t>(cur_ - start_); }
  // Whether any value so far was coded: a line without one holds no byte the plain form refuses
  // (NUL among them), which spares its caller a second scan of every text.
  bool any_coded() const { return any_coded_; }

  void raw(char c) { *cur_++ = c; }
  void raw(const char* p, size_t n);
  void raw(std::string_view s) { raw(s.data(), s.size()); }
  // "|<name>" (a marker, or the head of a plain value written next with raw()).
  template <size_t N>
  void tag(const char (&name)[N]) {
    open(name);
    raw('>');
  }
  // "|<name%>", the head of a coded value written next with coded().
  template <size_t N>
  void coded_tag(const char (&name)[N]) {
    any_coded_ = true;
    open(name);
    raw(kCodedMark);
    raw('>');
  }
  void coded(const char* p, size_t n) { cur_ = encode(cur_, p, n); }
  void coded(std::string_view s) { coded(s.data(), s.size()); }
  // A text tag: plain when the value allows it, coded otherwise. The value is checked as it is
  // copied, each vector stored where the plain value goes, so each text is read once.
  template <size_t N>
  void text(const char (&name)[N], std::string_view value) {
    if (detail::copy_if_plain(cur_ + N + 2, value.data(), value.size())) {
      tag(name);
      cur_ += value.size();
    } else {
      coded_tag(name);
      coded(value);
    }
  }
  // A text tag whose value is two texts one after the other, coded as one when either needs it.
  template <size_t N>
  void text(const char (&name)[N], std::string_view first, std::string_view second) {
    char* value = cur_ + N + 2;
    if (detail::copy_if_plain(value, first.data(), first.size()) &&
        detail::copy_if_plain(value + first.size(), second.data(), second.size())) {
      tag(name);
      cur_ += first.size() + second.size();
    } else {
      coded_tag(name);
      coded(first);
      coded(second);
    }
  }
  // A custom property: "|<CPRP>custom_key:value", coded when the key or the value needs it.
  void custom(std::string_view key, std::string_view value);
  template <size_t N, typename T>
  void number(const char (&name)[N], T value) {
    static_assert(std::is_integral<T>::value && sizeof(T) <= 8, "an integer of at most 64 bits");
    tag(name);
    if (std::is_signed<T>::value) cur_ = write_decimal(cur_, static_cast<int64_t>(value));
    else cur_ = write_decimal(cur_, static_cast<uint64_t>(value));
  }

 private:
  // The name's length is known when compiled: one fixed-size copy, no length test.
  template <size_t N>
  void open(const char (&name)[N]) {
    cur_[0] = '|';
    cur_[1] = '<';
    memcpy(cur_ + 2, name, N - 1);
    cur_ += N + 1;
  }
  char* start_;
  char* cur_;
  bool any_coded_ = false;
};

// ---- reader

// One tag of a line, viewing the line's bytes.
struct tag_view {
  tag id = tag::unknown;
  std::string_view name;   // without the coded mark
  std::string_view value;  // as written: still coded when coded is set
  bool coded = false;
  size_t offset = 0;  // of its "|<" in the line
};

// Walks the tags of one line (without its newline). The line must begin with "*??", end with "|",
// hold no NUL and be a run of tags "|<NAME>value" between the two; a value runs to the next '|'. A
// coded tag of a known tag that carries no text is a fault as well. Unknown names are delivered as
// tag::unknown, for the caller to skip or refuse.
class tag_reader {
 public:
  explicit tag_reader(std::string_view line);
  // The next tag; false at the end of the line or at a fault (fault() then tells which).
  bool next(tag_view& t);
  // Null, or what is wrong with the line (with the byte offset where it was found in fault_offset()).
  const char* fault() const { return fault_; }
  size_t fault_offset() const { return fault_offset_; }

 private:
  bool fail(const char* what, const char* at);
  const char* line_;
  const char* cur_;
  const char* last_;  // the final '|'
  const char* fault_ = nullptr;
  size_t fault_offset_ = 0;
};

// The text of a text tag, decoded, appended to out; false for a bad escape.
bool read_text(const tag_view& t, std::string& out);
// The key and value of a custom property tag, decoded; null, or why it cannot be read ("CPRP
// without the custom_ prefix", "CPRP without key:value", a bad escape).
const char* read_custom(const tag_view& t, std::string& key, std::string& value);

// ---- inline definitions: every recorded line writes, and every replayed line reads, some twenty
// tags through these, so they are compiled where they are called.

namespace detail {

// The first and the last N bytes of from[0, n) to the same places at to, for N <= n <= 2 N.
template <size_t N>
inline void two_moves(char* to, const char* from, size_t n) {
  char head[N], tail[N];
  memcpy(head, from, N);
  memcpy(tail, from + n - N, N);
  memcpy(to, head, N);
  memcpy(to + n - N, tail, N);
}

// Copies n <= 32 bytes as at most two overlapping moves of a fixed size, without a call to memcpy:
// texts are mostly this short, and both the writer and the plain-value scan copy every one (its
// gain was measured with the digit writer below).
inline void copy_short(char* to, const char* from, size_t n) {
  if (n >= 16) two_moves<16>(to, from, n);
  else if (n >= 8) two_moves<8>(to, from, n);
  else if (n >= 4) two_moves<4>(to, from, n);
  else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
}

typedef unsigned char bytes16 __attribute__((vector_size(16)));

// Whether any of the sixteen bytes ends or splits a plain value: NUL, newline, '|', '<' or '>', and
// with colon also ':'.
inline bool any_forbidden(bytes16 v, bool colon) {
  bytes16 hit = (v == 0) | (v == '\n') | (v == '|') | ((v | 2) == '>');  // '>' and '<' differ in bit 1
  if (colon) hit |= (v == ':');
  uint64_t halves[2];
  memcpy(halves, &hit, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

inline bytes16 load16(const char* at) {
  bytes16 v;
  memcpy(&v, at, sizeof v);
  return v;
}

// A text shorter than sixteen bytes in one vector, the rest of it a harmless letter.
inline bytes16 load_short(const char* at, size_t n) {
  char padded[16];
  memset(padded, 'a', sizeof padded);
  copy_short(padded, at, n);
  return load16(padded);
}

// The first byte at p or after it that is a or b, where the bytes up to last include one: sixteen
// bytes at a time while sixteen remain before last, then one at a time.
inline const char* find_either(const char* p, const char* last, char a, char b) {
  while (last - p >= 16) {
    const bytes16 v = load16(p);
    const bytes16 hit = (v == static_cast<unsigned char>(a)) | (v == static_cast<unsigned char>(b));
    uint64_t halves[2];
    memcpy(halves, &hit, sizeof halves);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    if (halves[0]) return p + __builtin_clzll(halves[0]) / 8;
    if (halves[1]) return p + 8 + __builtin_clzll(halves[1]) / 8;
#else
    if (halves[0]) return p + __builtin_ctzll(halves[0]) / 8;
    if (halves[1]) return p + 8 + __builtin_ctzll(halves[1]) / 8;
#endif
    p += 16;
  }
  while (*p != a && *p != b) ++p;
  return p;
}

// Copies from[0, n) to `to` when it can be a plain text value, checking each vector as it is moved;
// false otherwise, with `to` written on. A text shorter than a vector is stored as one: up to 15
// bytes past to + n are written.
inline bool copy_if_plain(char* to, const char* from, size_t n) {
  if (n == 0) return true;
  if (n < 16) {
    const bytes16 v = load_short(from, n);
    if (any_forbidden(v, false)) return false;
    memcpy(to, &v, sizeof v);
    return true;
  }
  for (size_t i = 0; i + 16 < n; i += 16) {
    const bytes16 v = load16(from + i);
    if (any_forbidden(v, false)) return false;
    memcpy(to + i, &v, sizeof v);
  }
  const bytes16 last = load16(from + n - 16);  // overlapping the loop's last
  if (any_forbidden(last, false)) return false;
  memcpy(to + n - 16, &last, sizeof last);
  return true;
}

inline bool plain(const char* at, size_t n, bool colon) {
  if (n == 0) return true;
  if (n < 16) return !any_forbidden(load_short(at, n), colon);
  for (size_t i = 0; i + 16 < n; i += 16)
    if (any_forbidden(load16(at + i), colon)) return false;
  return !any_forbidden(load16(at + n - 16), colon);  // the last sixteen, overlapping the loop's last
}

}  // namespace detail

inline bool plain_text(const char* p, size_t n) { return detail::plain(p, n, false); }
inline bool plain_custom(const char* p, size_t n) { return n != 0 && detail::plain(p, n, true); }

// Numbers are most of a line's writing cost. Digits are made eight at a time in one 64-bit word (no
// chain of divisions by ten) and stored with one 8-byte write each; a store may run up to seven bytes
// past the number's end, which the next piece of the line overwrites.
// What it buys: with copy_short and the record prefetch, add_item ran 12-15% faster than with
// std::to_chars and memcpy in a paired run of bench_add_item (the three measured together).

namespace detail {

// The eight decimal digits of v < 100000000, leading zeros kept, as ASCII in memory order.
inline uint64_t eight_digits(uint32_t v) {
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
inline int digit_count_5_to_8(uint32_t v) { return v < 1000000 ? (v < 100000 ? 5 : 6) : (v < 10000000 ? 7 : 8); }

// The two digits of every number below 100.
inline constexpr char kDigitPairs[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546474849"
    "5051525354555657585960616263646566676869707172737475767778798081828384858687888990919293949596979899";

// Writes v < 10000 without leading zeros; the end of the digits.
inline char* write_up_to_four(char* out, uint32_t v) {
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
inline char* write_up_to_eight(char* out, uint32_t v) {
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

inline char* write_eight(char* out, uint32_t v) {
  uint64_t digits = eight_digits(v);
  memcpy(out, &digits, 8);
  return out + 8;
}

}  // namespace detail

IIFACE_HOT inline char* write_decimal(char* out, uint64_t v) {
  if (v < 100000000u) return detail::write_up_to_eight(out, static_cast<uint32_t>(v));
  uint64_t high = v / 100000000u;
  uint32_t low = static_cast<uint32_t>(v % 100000000u);
  if (high < 100000000u) {
    out = detail::write_up_to_eight(out, static_cast<uint32_t>(high));
  } else {
    out = detail::write_up_to_eight(out, static_cast<uint32_t>(high / 100000000u));
    out = detail::write_eight(out, static_cast<uint32_t>(high % 100000000u));
  }
  return detail::write_eight(out, low);
}

IIFACE_HOT inline char* write_decimal(char* out, int64_t v) {
  if (v >= 0) return write_decimal(out, static_cast<uint64_t>(v));
  *out = '-';
  return write_decimal(out + 1, uint64_t{0} - static_cast<uint64_t>(v));
}

inline void tag_writer::raw(const char* p, size_t n) {
  if (n > 32) memcpy(cur_, p, n);
  else detail::copy_short(cur_, p, n);
  cur_ += n;
}


inline const tag_info& info_of(tag t) {
  // kTags lists the tags in the order of the enumeration, tag::unknown excepted.
  return kTags[static_cast<size_t>(t) - 1];
}

__attribute__((always_inline)) inline tag find_tag(const char* name, size_t n) {
  using namespace names;
  auto is = [name, n](const auto& spelled) { return n == sizeof(spelled) - 1 && memcmp(name, spelled, n) == 0; };
  if (n == 0) return tag::unknown;
  // One comparison or two per name: a line has some twenty tags, and every replayed line reads them.
  switch (name[0]) {
    case 'A': return is(kAdd) ? tag::add : is(kAddVersion) ? tag::add_version : is(kAtime) ? tag::atime : tag::unknown;
    case 'B': return is(kObjectGuid) ? tag::object_guid : tag::unknown;
    case 'C': return is(kCustomProp) ? tag::custom_prop : is(kCtime) ? tag::ctime : tag::unknown;
    case 'D': return is(kDel) ? tag::del : is(kDtime) ? tag::dtime : tag::unknown;
    case 'E':
      return is(kParentGuid)      ? tag::parent_guid
             : is(kPath)          ? tag::path
             : is(kExtentSize)    ? tag::extent_size
             : is(kExtentNumber)  ? tag::extent_number
             : is(kExtentPresent) ? tag::extent_present
                                  : tag::unknown;
    case 'F': return is(kSize) ? tag::size : tag::unknown;
    case 'G': return is(kGid) ? tag::gid : tag::unknown;
    case 'I': return is(kIsExtent) ? tag::is_extent : tag::unknown;
    case 'L': return is(kLinkTarget) ? tag::link_target : is(kLeafName) ? tag::leaf_name : tag::unknown;
    case 'M': return is(kMode) ? tag::mode : is(kMtime) ? tag::mtime : tag::unknown;
    case 'O': return is(kOldPath) ? tag::old_path : is(kObjectType) ? tag::object_type : tag::unknown;
    case 'R': return is(kRen) ? tag::ren : tag::unknown;
    case 'S': return is(kShow) ? tag::show : tag::unknown;
    case 'U': return is(kUpd) ? tag::upd : is(kVersionKey) ? tag::version_key : is(kUid) ? tag::uid : tag::unknown;
    case 'V':
      return is(kVersionGuid) ? tag::version_guid : is(kVtime) ? tag::vtime : is(kVtimeSec) ? tag::vtime_sec : tag::unknown;
    case 'X': return is(kXattr) ? tag::xattr : tag::unknown;
    default: return tag::unknown;
  }
}

inline bool tag_reader::next(tag_view& t) {
  if (fault_ || cur_ == last_) return false;
  // The final '|' at last_ stops every scan below, so none needs a bound.
  if (cur_[0] != '|' || cur_[1] != '<') return fail("tag does not begin with |<", cur_);
  const char* const name = cur_ + 2;
  const char* p = detail::find_either(name, last_, '>', '|');
  if (*p != '>') return fail("tag name without >", cur_);
  size_t n = static_cast<size_t>(p - name);
  const bool coded = n > 0 && name[n - 1] == kCodedMark;
  if (coded) --n;
  if (n == 0) return fail("tag without a name", cur_);
  const tag id = find_tag(name, n);
  if (coded && id != tag::unknown && info_of(id).kind != value_kind::text && info_of(id).kind != value_kind::custom)
    return fail("coded value of a tag that carries no text", cur_);
  const char* const value = p + 1;
  const char* q = detail::find_either(value, last_, '|', '|');
  t.id = id;
  t.name = std::string_view(name, n);
  t.value = std::string_view(value, static_cast<size_t>(q - value));
  t.coded = coded;
  t.offset = static_cast<size_t>(cur_ - line_);
  cur_ = q;
  return true;
}

}  // namespace line_codec
