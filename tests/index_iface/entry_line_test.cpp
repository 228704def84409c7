// The entry line: the writer byte for byte (plain and coded values), the reader's view of every tag
// and of lines off the grammar, an earlier journal read back, and the one byte a record may not hold.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "entry_line.h"
#include "entry_record.h"
#include "log_capture.h"
#include "props_text.h"

namespace {

using ops = index_iface_props::ops;
constexpr ops ADD = index_iface_props::IDX_OP_ADD;
constexpr ops UPD = index_iface_props::IDX_OP_UPD;
constexpr ops DEL = index_iface_props::IDX_OP_DEL;
constexpr ops REN = index_iface_props::IDX_OP_REN;
constexpr ops NONE = index_iface_props::IDX_OP_NONE;

// The regular file of the worked examples: its place, its identity and its mode, which its add and
// its delete both carry.
index_iface_props regular_file() {
  // Fields not set here keep their defaults, and the writer leaves out tags for unset values. A
  // test can therefore add just the fields it wants to see in the line. The mode is octal here and
  // decimal in the line: 0100644 is 32768 + 420, so <MODE>33188.
  index_iface_props p;
  p.path = "/docs/a.txt";
  p.version_guid = "V1";
  p.object_guid = "O1";
  p.parent_guid = "P1";
  p.mode_valid = true;
  p.mode = 0100644;
  return p;
}

// Sets what kAddHead spells out, so a change here needs the same change there. The zero dtime is a
// set value and is written as <DTIM>0; an unset one would leave the tag out. vtime is the same
// moment as vtime_sec, in nanoseconds.
index_iface_props regular_file_add() {
  index_iface_props p = regular_file();
  p.idx_ops = ADD;
  p.size = 42;
  p.uid_valid = p.gid_valid = true;
  p.uid = p.gid = 1000;
  p.atime = p.ctime = p.mtime = 1700000000;
  p.dtime = 0;
  p.vtime = 1700000000123456789LL;
  p.vtime_sec = 1700000000;
  p.custom_props["color"] = "red";
  return p;
}

// Size, owner and the other times stay unset, which is why the expected delete line goes from
// <MODE> straight to <DTIM>.
index_iface_props regular_file_delete() {
  index_iface_props p = regular_file();
  p.dtime = 1700000500;
  return p;
}

// The version GUID is what identifies an extent: the collect form carries it as <UKEY>X7 and the
// journal form as <VGID>X7. Neither form writes <ADDV> for an extent. No mode is set, yet the line
// still gets <OTYP>1.
index_iface_props extent_update() {
  index_iface_props p;
  p.is_extent = 1;
  p.version_guid = "X7";
  p.object_guid = "O1";
  p.size = 1048576;
  p.extent_number = 3;
  p.path = "/docs/a.txt";
  return p;
}

// With nothing but an object GUID and a mode in the record, whatever <OTYP> appears in the line
// can come only from the mode and the operation.
index_iface_props with_mode(uint32_t mode) {
  index_iface_props p;
  p.object_guid = "O";
  p.mode_valid = true;
  p.mode = mode;
  return p;
}

// Stops before the bar that closes the last tag, because the cases append "|<ERP>..." for the
// journal or "|<LFN>..." for the collect form. The writer and reader tests both use it, so the two
// sides are held to the same bytes.
const char kAddHead[] =
    "*??|<ADD>|<SHOW>|<VTIM>1700000000123456789|<VTMS>1700000000|<ADDV>1|<VGID>V1|<BAP>O1|<EPG>P1|<OTYP>1|<FS>42|"
    "<MODE>33188|<UID>1000|<GID>1000|<ATIME>1700000000|<CTIME>1700000000|<MTIME>1700000000|<DTIM>0|"
    "<CPRP>custom_color:red";

// The record is a function so that each case builds its own. The expected text includes the
// closing newline, which the writer appends and the reader's input must not have.
struct writer_case {
  const char* name;
  ops op;
  std::function<index_iface_props()> record;
  bool to_journal;
  const char* sync_folder;
  std::string expected;
};

// The flag chooses how the place is written. With folder "/5" and path "/docs/a.txt", the journal
// form joins both into <ERP>/5/docs/a.txt, while the collect form keeps just the last component,
// <LFN>a.txt. A rename also differs: <REN> in the journal, <UPD> in the collect form.
TEST(entry_line_writer, lines_are_written_byte_for_byte) {
  // The parent is set on purpose: without a version the collect line drops the object and the
  // parent as well, so <UPD> is followed directly by <OTYP>.
  auto extent_no_version = [] {
    index_iface_props p = extent_update();
    p.version_guid.clear();
    p.parent_guid = "P1";
    return p;
  };
  // The root's path "/" adds nothing to the folder: folder "/5" gives <ERP>/5, not "/5/". In the
  // collect form the root takes the folder's own last component, <LFN>5, and under the default
  // folder "/" that name is empty.
  auto root = [] {
    index_iface_props p;
    p.object_guid = "R";
    p.path = "/";
    return p;
  };
  // Under the default folder "/" the two parts are joined unchanged, giving "//docs/a.txt". The
  // reader relies on this double slash to tell such a path from one written under another root.
  auto docs = [] {
    index_iface_props p;
    p.object_guid = "O";
    p.path = "/docs/a.txt";
    return p;
  };
  // The keys are inserted out of order, and the line must list them in byte order, where capitals
  // come before small letters: Alpha, beta, zeta.
  auto customs = [] {
    index_iface_props p;
    p.object_guid = "O";
    p.custom_props["zeta"] = "1";
    p.custom_props["Alpha"] = "2";
    p.custom_props["beta"] = "3";
    return p;
  };
  // Sets attributes an extent's line must not carry. Mode, owner, the three times and the extent
  // size are dropped, while size, dtime, extent_present, is_extent and extent_number stay.
  auto extent_full = [] {
    index_iface_props p = extent_update();
    p.mode_valid = p.uid_valid = p.gid_valid = true;
    p.mode = 0100644;
    p.uid = p.gid = 7;
    p.atime = p.ctime = p.mtime = 5;
    p.extent_size = 9;
    p.dtime = 0;
    p.extent_present = 1;
    return p;
  };
  // <OTYP> follows from the type bits of the mode: regular file 1, directory 4, fifo 6, block
  // device 7, character device 8, and no tag for a symlink or a socket. A delete is the exception:
  // a directory's delete is written with 1. <SHOW> goes with <ADD> alone.
  const std::vector<writer_case> cases = {
      {"add journal", ADD, regular_file_add, true, "/5", std::string(kAddHead) + "|<ERP>/5/docs/a.txt|\n"},
      {"add collect", ADD, regular_file_add, false, "/5", std::string(kAddHead) + "|<LFN>a.txt|\n"},
      {"delete journal", DEL, regular_file_delete, true, "/5",
       "*??|<DEL>|<ADDV>1|<VGID>V1|<BAP>O1|<EPG>P1|<OTYP>1|<MODE>33188|<DTIM>1700000500|<ERP>/5/docs/a.txt|\n"},
      {"extent update collect", UPD, extent_update, false, "/5",
       "*??|<UPD>|<UKEY>X7|<BAP>O1|<OTYP>1|<FS>1048576|<IEXT>1|<EXTN>3|<LFN>a.txt|\n"},
      {"extent update journal", UPD, extent_update, true, "/5",
       "*??|<UPD>|<VGID>X7|<BAP>O1|<OTYP>1|<FS>1048576|<IEXT>1|<EXTN>3|<ERP>/5/docs/a.txt|\n"},
      {"default update", UPD, [] { return index_iface_props(); }, true, "/5", "*??|<UPD>|<ADDV>1|<BAP>|\n"},
      {"no operation tag", NONE, [] { return with_mode(0100644); }, true, "/5", "*??|<ADDV>1|<BAP>O|<OTYP>1|<MODE>33188|\n"},
      {"directory add", ADD, [] { return with_mode(040755); }, true, "/", "*??|<ADD>|<SHOW>|<ADDV>1|<BAP>O|<OTYP>4|<MODE>16877|\n"},
      {"directory update", UPD, [] { return with_mode(040755); }, true, "/", "*??|<UPD>|<ADDV>1|<BAP>O|<OTYP>4|<MODE>16877|\n"},
      {"directory delete", DEL, [] { return with_mode(040755); }, true, "/", "*??|<DEL>|<ADDV>1|<BAP>O|<OTYP>1|<MODE>16877|\n"},
      {"block device", UPD, [] { return with_mode(060600); }, true, "/", "*??|<UPD>|<ADDV>1|<BAP>O|<OTYP>7|<MODE>24960|\n"},
      {"char device", UPD, [] { return with_mode(020600); }, true, "/", "*??|<UPD>|<ADDV>1|<BAP>O|<OTYP>8|<MODE>8576|\n"},
      {"fifo", UPD, [] { return with_mode(010600); }, true, "/", "*??|<UPD>|<ADDV>1|<BAP>O|<OTYP>6|<MODE>4480|\n"},
      {"symlink has no type", UPD, [] { return with_mode(0120777); }, true, "/", "*??|<UPD>|<ADDV>1|<BAP>O|<MODE>41471|\n"},
      {"socket has no type", UPD, [] { return with_mode(0140777); }, true, "/", "*??|<UPD>|<ADDV>1|<BAP>O|<MODE>49663|\n"},
      {"extent suppresses item attributes", DEL, extent_full, true, "/5",
       "*??|<DEL>|<VGID>X7|<BAP>O1|<OTYP>1|<FS>1048576|<DTIM>0|<EXTP>1|<IEXT>1|<EXTN>3|<ERP>/5/docs/a.txt|\n"},
      {"extent update without version has no identity", UPD, extent_no_version, false, "/5",
       "*??|<UPD>|<OTYP>1|<FS>1048576|<IEXT>1|<EXTN>3|<LFN>a.txt|\n"},
      {"rename journal", REN, docs, true, "/5", "*??|<REN>|<ADDV>1|<BAP>O|<ERP>/5/docs/a.txt|\n"},
      {"rename collect", REN, docs, false, "/5", "*??|<UPD>|<ADDV>1|<BAP>O|<LFN>a.txt|\n"},
      {"root journal", UPD, root, true, "/5", "*??|<UPD>|<ADDV>1|<BAP>R|<ERP>/5|\n"},
      {"root collect", UPD, root, false, "/5", "*??|<UPD>|<ADDV>1|<BAP>R|<LFN>5|\n"},
      {"root collect default folder", UPD, root, false, "/", "*??|<UPD>|<ADDV>1|<BAP>R|<LFN>|\n"},
      {"path journal default folder", UPD, docs, true, "/", "*??|<UPD>|<ADDV>1|<BAP>O|<ERP>//docs/a.txt|\n"},
      {"custom props in key order", UPD, customs, true, "/",
       "*??|<UPD>|<ADDV>1|<BAP>O|<CPRP>custom_Alpha:2|<CPRP>custom_beta:3|<CPRP>custom_zeta:1|\n"},
      {"negative and extreme numbers", UPD,
       [] {
         // The size is -2 because -1 means "not set" and would drop the tag. INT64_MIN is the one
         // value whose magnitude does not fit the signed type, so a writer that simply negates it
         // would go wrong.
         index_iface_props p;
         p.object_guid = "O";
         p.size = -2;
         p.extent_number = INT64_MIN;
         p.link_target = "/t";
         p.xattr = "x=y";
         return p;
       },
       true, "/", "*??|<UPD>|<ADDV>1|<BAP>O|<FS>-2|<EXTN>-9223372036854775808|<LNKT>/t|<XATTR>x=y|\n"},
  };
  for (const writer_case& c : cases) {
    index_iface_props p = c.record();
    EXPECT_EQ(build_entry_line(c.op, p, c.to_journal, c.sync_folder), c.expected) << c.name;
  }
}

// A value that the plain form cannot carry is written coded, and only such a value: its tag's name
// ends in '%', and the bytes that would end or split it (and '%', CR, ':') are escaped.
TEST(entry_line_writer, values_the_plain_form_cannot_carry_are_coded) {
  // Turns an edit of a record into a record function for the table. The object GUID is set before
  // the edit runs, so a case can replace it, as the one with "O>" does.
  auto with = [](std::function<void(index_iface_props&)> set) {
    // The edit is captured by copy because the returned function is kept in the table and called
    // after this call has ended; a reference would dangle.
    return [set] {
      index_iface_props p;
      p.object_guid = "O";
      set(p);
      return p;
    };
  };
  // Coding is decided for each value by itself, so coded and plain tags mix within a line. CR, '%'
  // and ':' do not force coding in a path, but are escaped once another byte does: the newline in
  // "/a\nb\rc%d:e" turns all four into escapes, while "/a\rb" stays plain. A custom property is
  // also coded for a colon in its key or value, or when either is empty.
  const std::vector<writer_case> cases = {
      {"path with a bar", UPD, with([](index_iface_props& p) { p.path = "/a|b"; }), true, "/5",
       "*??|<UPD>|<ADDV>1|<BAP>O|<ERP%>/5/a%7Cb|\n"},
      {"leaf with a bar", UPD, with([](index_iface_props& p) { p.path = "/d/a|b"; }), false, "/5",
       "*??|<UPD>|<ADDV>1|<BAP>O|<LFN%>a%7Cb|\n"},
      {"only the leaf decides the collect form", UPD, with([](index_iface_props& p) { p.path = "/d|e/ab"; }), false,
       "/5", "*??|<UPD>|<ADDV>1|<BAP>O|<LFN>ab|\n"},
      {"name that looks like tags", UPD, with([](index_iface_props& p) { p.path = "/|<ERP>x<ADD>"; }), true, "/5",
       "*??|<UPD>|<ADDV>1|<BAP>O|<ERP%>/5/%7C%3CERP%3Ex%3CADD%3E|\n"},
      {"newline, and the CR and % of a coded value", UPD,
       with([](index_iface_props& p) { p.path = "/a\nb\rc%d:e"; }), true, "/",
       "*??|<UPD>|<ADDV>1|<BAP>O|<ERP%>//a%0Ab%0Dc%25d%3Ae|\n"},
      {"CR, tab, control bytes and invalid UTF-8 stay plain", UPD,
       with([](index_iface_props& p) { p.path = "/a\rb\tc\x01\x7f\xff%:"; }), true, "/5",
       "*??|<UPD>|<ADDV>1|<BAP>O|<ERP>/5/a\rb\tc\x01\x7f\xff%:|\n"},
      {"GUIDs, link target and xattr", UPD,
       with([](index_iface_props& p) {
         p.version_guid = "V<";
         p.object_guid = "O>";
         p.parent_guid = "P|";
         p.link_target = "../a\nb";
         // The explicit length keeps the byte after the NUL; built from the bare literal, the
         // string would end at "x". The writer codes a NUL as %00, and refusing it is left to
         // check_line_safe.
         p.xattr = std::string("x\0y", 3);
       }),
       true, "/", "*??|<UPD>|<ADDV>1|<VGID%>V%3C|<BAP%>O%3E|<EPG%>P%7C|<LNKT%>../a%0Ab|<XATTR%>x%00y|\n"},
      {"extent update keyed by a coded version", UPD,
       with([](index_iface_props& p) {
         p.is_extent = 1;
         p.version_guid = "X|7";
       }),
       false, "/", "*??|<UPD>|<UKEY%>X%7C7|<BAP>O|<OTYP>1|<IEXT>1|\n"},
      {"custom properties: empty key and value, colons", UPD,
       with([](index_iface_props& p) {
         // An empty key or value is legal and must stay distinguishable, so "custom_:v" and
         // "custom_k:" are written under <CPRP%>. The key "plain" shows that its neighbours do not
         // affect it.
         p.custom_props[""] = "v";
         p.custom_props["a:b"] = "c";
         p.custom_props["k"] = "";
         p.custom_props["plain"] = "1";
         p.custom_props["t"] = "x:y";
       }),
       true, "/",
       "*??|<UPD>|<ADDV>1|<BAP>O|<CPRP%>custom_:v|<CPRP%>custom_a%3Ab:c|<CPRP%>custom_k:|<CPRP>custom_plain:1|"
       "<CPRP%>custom_t:x%3Ay|\n"},
      {"share root under a coded folder name stays plain", UPD, with([](index_iface_props& p) { p.path = "/"; }),
       true, "/5", "*??|<UPD>|<ADDV>1|<BAP>O|<ERP>/5|\n"},
  };
  for (const writer_case& c : cases) {
    index_iface_props p = c.record();
    EXPECT_EQ(build_entry_line(c.op, p, c.to_journal, c.sync_folder), c.expected) << c.name;
  }
  // The old path of a rename, and the version time after it, in the journal form.
  index_iface_props p = with([](index_iface_props& r) {
    r.path = "/new";
    r.vtime = 7;
  })();
  const std::string was = "/old|name";
  // The old path gets the folder in front and is coded independently of the new one: "/old|name"
  // becomes <OLDP%>/5/old%7Cname beside a plain <ERP>. On a rename the version time comes after
  // the path, while an add has it near the front.
  thread_line line(REN, p, true, "/5", &was);
  EXPECT_EQ(std::string(line.data(), line.size()),
            "*??|<REN>|<ADDV>1|<BAP>O|<ERP>/5/new|<VTIM>7|<OLDP%>/5/old%7Cname|\n");
}

// Every number as the C formats print it, around each power of ten, at the type boundaries and at
// scattered values; each followed by the next tag intact.
TEST(entry_line_writer, numbers_are_written_as_the_c_formats_print_them) {
  std::vector<long long> values = {0, -1, LLONG_MAX, LLONG_MIN, LLONG_MIN + 1, INT_MAX, INT_MIN, UINT_MAX};
  // The loop has no condition: the break stands after the values are taken and before the
  // multiplication, so 10^18 itself is tested and the next product, which would overflow, is not
  // computed. The largest value formed, 9 * 10^18 + 9, still fits.
  for (long long power = 1;; power *= 10) {
    // These are the places where the digit count or the leading digit changes. For 100 they are
    // 99, 100, 101, 199 and 909, each taken with both signs.
    for (long long v : {power - 1, power, power + 1, 2 * power - 1, 9 * power + 9})
      values.insert(values.end(), {v, -v});
    if (power == 1000000000000000000LL) break;  // 10^18: the largest power of ten in 64 bits
  }
  // Unsigned, so that the left shifts simply drop the high bits and the right shifts bring in
  // zeros. The fixed seed gives the same values on each run, so a failure can be repeated.
  unsigned long long x = 88172645463325252ULL;  // xorshift, fixed seed
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // The growing shift spreads the values over all magnitudes; unshifted, almost all would have
    // 18 to 20 digits. A shift of 0 can give a negative number, and a shift of 63 leaves 0 or 1.
    values.push_back(static_cast<long long>(x >> (i % 64)));
  }
  for (long long v : values) {
    index_iface_props p;
    p.object_guid = "O";
    p.size = v == -1 ? -2 : v;  // -1 is "not set" and leaves the tag out
    p.mode_valid = true;
    // The mode has its own valid flag, so no value stands for "not set": -1 wraps to 4294967295
    // and must be written as that.
    p.mode = static_cast<uint32_t>(v);
    // The test for "not set" is made after narrowing, because other values also become -1 in 32
    // bits: UINT_MAX does, and would otherwise leave the tag out.
    p.extent_present = static_cast<int32_t>(v) == -1 ? 0 : static_cast<int32_t>(v);
    char want[128];
    // The three tags are neighbours in the line as nothing between them is set, so one search also
    // proves that each number ends exactly at the next bar. The longest text is 61 bytes, well
    // within the buffer.
    snprintf(want, sizeof want, "|<FS>%lld|<MODE>%u|<EXTP>%d|", static_cast<long long>(p.size), p.mode,
             p.extent_present);
    std::string line = build_entry_line(NONE, p, true, "/");
    // A search, not a comparison of the whole line, because the arbitrary mode may or may not
    // bring an <OTYP> tag with it.
    EXPECT_NE(line.find(want), std::string::npos) << v << ": " << line;
  }
}

// Texts of every length up to past the inline copies, each between its neighbours intact.
TEST(entry_line_writer, texts_of_every_length_are_copied_whole) {
  for (size_t len = 1; len <= 70; ++len) {
    std::string text;
    // The cycling letters make a shifted, repeated or cut copy visible, and none of them needs
    // coding, so the expected line stays plain.
    for (size_t i = 0; i < len; ++i) text += static_cast<char>('A' + i % 26);
    index_iface_props p;
    p.object_guid = text;
    p.parent_guid = text + "p";
    p.path = "/" + text;
    std::string line = build_entry_line(NONE, p, true, "/r");
    EXPECT_EQ(line, "*??|<ADDV>1|<BAP>" + text + "|<EPG>" + text + "p|<ERP>/r/" + text + "|\n") << len;
  }
}

// A field that the line does not carry must keep its default, since the expectation starts from a
// default record.
struct reader_case {
  const char* name;
  std::string line;
  const char* sync_folder;
  std::function<void(index_iface_props&)> expect;  // sets the fields the line carries on a default record
};

TEST(entry_line_reader, reads_back_what_the_tags_carry) {
  // The folder is taken off again when a path is read. Under "/5", "/5/docs/a.txt" gives
  // "/docs/a.txt" and "/5" alone gives "/"; under "/", both "//docs/a.txt" and the bare "/" are
  // understood. Tags are recognised by name, so their order may differ from the writer's.
  const std::vector<reader_case> cases = {
      {"add marker and mode", "*??|<ADD>|<SHOW>|<ADDV>1|<BAP>O1|<MODE>420|", "/5",
       [](index_iface_props& p) {
         p.idx_ops = ADD;
         p.object_guid = "O1";
         p.mode = 420;
         p.mode_valid = true;
       }},
      {"worked add, journal form", std::string(kAddHead) + "|<ERP>/5/docs/a.txt|", "/5",
       [](index_iface_props& p) { p = regular_file_add(); }},
      {"collect form has no path", std::string(kAddHead) + "|<LFN>a.txt|", "/5",
       [](index_iface_props& p) {
         // <LFN> is skipped by the reader, so a collect line yields the full record except for its
         // path.
         p = regular_file_add();
         p.path.clear();
       }},
      {"root journals as the content root", "*??|<UPD>|<ADDV>1|<BAP>R|<ERP>/5|", "/5",
       [](index_iface_props& p) {
         p.idx_ops = UPD;
         p.object_guid = "R";
         p.path = "/";
       }},
      {"root under the default folder", "*??|<UPD>|<BAP>R|<ERP>/|", "/",
       [](index_iface_props& p) {
         p.idx_ops = UPD;
         p.object_guid = "R";
         p.path = "/";
       }},
      {"default folder path", "*??|<UPD>|<ADDV>1|<BAP>O|<ERP>//docs/a.txt|", "/",
       [](index_iface_props& p) {
         p.idx_ops = UPD;
         p.object_guid = "O";
         p.path = "/docs/a.txt";
       }},
      {"version key stands in for the object", "*??|<UPD>|<UKEY>X7|<OTYP>1|<FS>10|<IEXT>1|", "/",
       [](index_iface_props& p) {
         p.idx_ops = UPD;
         // There is no <BAP> in this line, so the value of <UKEY> fills both GUIDs.
         p.version_guid = p.object_guid = "X7";
         p.size = 10;
         p.is_extent = 1;
       }},
      {"rename and every value tag",
       "*??|<REN>|<VGID>V|<BAP>O|<EPG>P|<FS>1|<UID>2|<GID>3|<ATIME>4|<CTIME>5|<MTIME>6|<DTIM>7|<EXTP>8|<EXSZ>9|"
       "<IEXT>0|<EXTN>11|<LNKT>/l|<XATTR>x|<VTIM>12|<VTMS>13|<CPRP>custom_k:v|",
       "/",
       [](index_iface_props& p) {
         // The numbers are nearly all different, so two tags stored into each other's fields would
         // be noticed.
         p.idx_ops = REN;
         p.version_guid = "V";
         p.object_guid = "O";
         p.parent_guid = "P";
         p.size = 1;
         p.uid_valid = p.gid_valid = true;
         p.uid = 2;
         p.gid = 3;
         p.atime = 4;
         p.ctime = 5;
         p.mtime = 6;
         p.dtime = 7;
         p.extent_present = 8;
         p.extent_size = 9;
         p.is_extent = 0;
         p.extent_number = 11;
         p.link_target = "/l";
         p.xattr = "x";
         p.vtime = 12;
         p.vtime_sec = 13;
         p.custom_props["k"] = "v";
       }},
      {"flag follows the tag, not the value", "*??|<DEL>|<UID>abc|<FS>xyz|", "/",
       [](index_iface_props& p) {
         // The size has no flag of its own: with "xyz" as its text no number is read and it stays
         // at its default.
         p.idx_ops = DEL;
         p.uid_valid = true;
       }},
      {"empty object tag at the end", "*??|<UPD>|<ADDV>1|<BAP>|", "/", [](index_iface_props& p) { p.idx_ops = UPD; }},
      {"empty object tag before the parent", "*??|<UPD>|<BAP>|<EPG>P|", "/",
       [](index_iface_props& p) {
         p.idx_ops = UPD;
         p.parent_guid = "P";
       }},
      {"number tag without a value sets its flag only", "*??|<UPD>|<MODE>|", "/",
       [](index_iface_props& p) {
         p.idx_ops = UPD;
         p.mode_valid = true;
       }},
      {"custom value with a colon keeps what follows the first", "*??|<CPRP>custom_k:a:b|", "/",
       [](index_iface_props& p) { p.custom_props["k"] = "a:b"; }},
      {"unknown names are skipped", "*??|<NEW>1|<ADD>|<LFN>x|", "/", [](index_iface_props& p) { p.idx_ops = ADD; }},
      {"unknown coded names are skipped", "*??|<NEW%>%7C|<ADD>|", "/", [](index_iface_props& p) { p.idx_ops = ADD; }},
      {"an empty value is empty and the next tag is read", "*??|<FS>|<MTIME>5|<DEL>|", "/",
       [](index_iface_props& p) {
         p.idx_ops = DEL;
         p.mtime = 5;
       }},
      {"an empty coded custom value is followed by the path", "*??|<CPRP%>custom_k:|<ERP>//x|", "/",
       [](index_iface_props& p) {
         p.custom_props["k"] = "";
         p.path = "/x";
       }},
      {"angle brackets in a plain value are bytes of it", "*??|<LNKT>a<b>c|", "/",
       [](index_iface_props& p) { p.link_target = "a<b>c"; }},
      {"coded values of every text tag", "*??|<VGID%>V%7C1|<BAP%>O%3C1|<EPG%>P%3E1|<LNKT%>%0A|<XATTR%>x%00y|"
       "<CPRP%>custom_a%3Ab:c%3Ad|<ERP%>/5/a%25b%0D|", "/5",
       [](index_iface_props& p) {
         p.version_guid = "V|1";
         p.object_guid = "O<1";
         p.parent_guid = "P>1";
         p.link_target = "\n";
         p.xattr = std::string("x\0y", 3);
         p.custom_props["a:b"] = "c:d";
         p.path = "/a%b\r";
       }},
      {"lower-case escapes", "*??|<LNKT%>%7c%0a|", "/", [](index_iface_props& p) { p.link_target = "|\n"; }},
      {"plain values keep every % as it is", "*??|<LNKT>%7C|<CPRP>custom_%41:%|<ERP>/5/100%|", "/5",
       [](index_iface_props& p) {
         // Escapes are undone only under a name ending in '%'. Plain values from journals that
         // hold a literal "%7C" must come back as those three characters.
         p.link_target = "%7C";
         p.custom_props["%41"] = "%";
         p.path = "/100%";
       }},
  };
  for (const reader_case& c : cases) {
    // The parser takes a writable buffer and no length, so each case is copied out of the const
    // table first.
    std::string buf = c.line;
    index_iface_props got;
    EXPECT_EQ(parse_entry_line(&buf[0], c.sync_folder, got), 0) << c.name;
    index_iface_props want;
    c.expect(want);
    EXPECT_EQ(props_text(got), props_text(want)) << c.name;
  }
}

// Journals written earlier were read with sscanf and these formats; every number keeps that meaning,
// at the type boundaries, with signs, blanks and trailing bytes.
TEST(entry_line_reader, numbers_read_as_the_c_formats_read_them) {
  const char* const values[] = {
      "0", "-0", "+5", " 7", "\t\v\f\r 8", "7x", "-", "+", " ", "+-1", "0x10", "x1",
      "2147483647", "2147483648", "-2147483648", "-2147483649",
      "4294967295", "4294967296", "4294967297", "-1", "-4294967296", "-4294967297",
      "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
      "18446744073709551615", "18446744073709551616", "-18446744073709551615", "-18446744073709551616",
      "99999999999999999999999", "-99999999999999999999999", "000000000000000000000000042"};
  for (const char* v : values) {
    // The same text goes into four tags of different types: unsigned int, long long, long and int.
    // A value at the boundary of one type is therefore also tried against the other three.
    std::string line = std::string("*??|<MODE>") + v + "|<FS>" + v + "|<ATIME>" + v + "|<EXTP>" + v + "|";
    index_iface_props got;
    ASSERT_EQ(parse_entry_line(&line[0], "/", got), 0) << v;
    index_iface_props want;
    unsigned int u;
    long long ll;
    long l;
    int d;
    // sscanf returns 1 only if it converted something. For "-", " " or "x1" the expected field
    // keeps its default, while "7x" gives 7. Each variable must have exactly the type its format
    // names.
    if (sscanf(v, "%u", &u) == 1) want.mode = u;
    if (sscanf(v, "%lld", &ll) == 1) want.size = ll;
    if (sscanf(v, "%ld", &l) == 1) want.atime = l;
    if (sscanf(v, "%d", &d) == 1) want.extent_present = d;
    // Set even when no number was read, because the presence of <MODE> alone sets the flag.
    want.mode_valid = true;
    EXPECT_EQ(props_text(got), props_text(want)) << "[" << v << "]";
  }
}

// A line that does not follow the grammar is refused whole, with what is wrong and where: read
// another way it would replay a wrong record.
TEST(entry_line_reader, lines_off_the_grammar_are_refused) {
  ScopedLogCapture capture(-1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"|<ADD>|<BAP>O|", "line does not begin with *??"},
      {"", "line does not begin with *??"},
      {"*??", "line does not end with |"},
      {"*??|<UPD>|<MODE>", "line does not end with |"},
      {"*??|<DEL>|<ERP>", "line does not end with |"},
      {"*??|<CPRP>custom_k", "line does not end with |"},
      {"*??x|<ADD>|", "tag does not begin with |< at byte 3"},
      {"*??|<ADD>||<BAP>O|", "tag does not begin with |< at byte 9"},
      {"*??|<ADD|<BAP>O|", "tag name without > at byte 3"},
      {"*??|<>x|", "tag without a name at byte 3"},
      {"*??|<%>x|", "tag without a name at byte 3"},
      {"*??|<FS%>1|", "coded value of a tag that carries no text at byte 3"},
      {"*??|<ADD%>|", "coded value of a tag that carries no text at byte 3"},
      {"*??|<ADD>|<LNKT%>a%|", "bad escape in <LNKT%> at byte 9"},
      {"*??|<LNKT%>a%4|", "bad escape in <LNKT%> at byte 3"},
      {"*??|<LNKT%>a%zz|", "bad escape in <LNKT%> at byte 3"},
      {"*??|<ERP%>/5/%G0|", "bad escape in <ERP%> at byte 3"},
      {"*??|<CPRP%>custom_k%:v|", "bad escape in a coded value at byte 3"},
      {"*??|<CPRP>ab:v|", "CPRP without the custom_ prefix at byte 3"},
      {"*??|<CPRP>|<ERP>/x|", "CPRP without the custom_ prefix at byte 3"},
      {"*??|<CPRP>custom_k|", "CPRP without key:value at byte 3"},
  };
  for (const auto& c : cases) {
    std::string buf = c.first;
    index_iface_props got;
    // Without clearing, a message left by an earlier case could satisfy the check of this one.
    capture.log().clear();
    EXPECT_EQ(parse_entry_line(&buf[0], "/5", got), EINVAL) << c.first;
    EXPECT_TRUE(capture.log().contains("INDEX_IFACE: Error: " + c.second)) << c.first;
  }
  // A NUL is no byte of a line (the replay refuses a journal holding one before reading its lines).
  const std::string with_nul("*??|<LNKT>a\0b|", 14);
  index_iface_props got;
  std::string why;
  EXPECT_FALSE(line_codec::read_entry_line(with_nul, "/", got, nullptr, &why));
  EXPECT_EQ(why, "line holds a NUL at byte 11");
}

TEST(entry_line_reader, path_from_another_content_root_is_refused) {
  ScopedLogCapture capture(-1);
  // The root must match as whole path components: "/55/docs" begins with the bytes "/5" but lies
  // elsewhere. Under the default folder a path below the root starts with two slashes, so
  // "/5/docs" is refused there.
  struct {
    const char* line;
    const char* sync_folder;
  } const cases[] = {
      {"*??|<ADD>|<BAP>O|<ERP>/6/docs|", "/5"},   // another root
      {"*??|<ADD>|<BAP>O|<ERP>/55/docs|", "/5"},  // a longer root with the same beginning
      {"*??|<ADD>|<BAP>O|<ERP>/5|", "/55"},       // shorter than the root
      {"*??|<ADD>|<BAP>O|<ERP>/5/docs|", "/"},    // written under a root, read under the default
  };
  for (const auto& c : cases) {
    std::string buf = c.line;
    index_iface_props got;
    EXPECT_EQ(parse_entry_line(&buf[0], c.sync_folder, got), EINVAL) << c.line;
  }
  // One message for each case, so no refusal is silent and none is logged twice.
  EXPECT_EQ(capture.log().count("does not lie below the content root"), 4);
  EXPECT_TRUE(capture.log().contains("[/6/docs]"));
}

TEST(entry_line_reader, journal_lines_round_trip) {
  index_iface_props p = regular_file_add();
  p.link_target = "target with spaces: and colon";
  p.xattr = "user.a=1;user.b=2";
  p.extent_present = 0;
  p.extent_size = 64;
  p.extent_number = 2;
  p.custom_props["owner"] = "bob smith";
  for (ops op : {ADD, UPD, DEL, REN}) {
    // The operation is read back from the line's tag, so the record must carry it too for the
    // comparison to hold.
    p.idx_ops = op;
    std::string line = build_entry_line(op, p, true, "/5");
    ASSERT_EQ(line.back(), '\n');
    // The reader expects the line without its newline; left on, the line would no longer end with
    // a bar.
    line.pop_back();
    index_iface_props got;
    ASSERT_EQ(parse_entry_line(&line[0], "/5", got), 0);
    index_iface_props want = p;
    if (op != ADD) want.vtime_sec = -1;  // every journal line keeps vtime, only add lines vtime_sec
    EXPECT_EQ(props_text(got), props_text(want)) << op;
  }
}

// A journal written before values could be coded (data/earlier_journal/, see earlier_journal_itest)
// reads line by line into the records it was written from: records.txt holds each line's result, old
// path and record, as that reader gave them, the share root's path "/" set right.
TEST(entry_line_reader, an_earlier_journal_reads_into_its_records) {
  auto read_file = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  const std::string dir = std::string(IIFACE_TEST_DATA_DIR) + "/earlier_journal/";
  const std::string journal = read_file(dir + "collect_file_0000000001"), want = read_file(dir + "records.txt");
  // If both files were missing, both texts would be empty and the final comparison would pass
  // without reading a line.
  ASSERT_FALSE(journal.empty());
  std::string got;
  // The position moves on only at the end of the body, past the newline just found. The last line
  // needs its newline as well, or the assertion stops the test.
  for (size_t pos = 0; pos < journal.size();) {
    const size_t nl = journal.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = journal.substr(pos, nl - pos);
    index_iface_props record;
    std::string old_path;
    // The record and the old path are new for each line, so nothing carries over from the line
    // before. The result goes into the compared text, so a refused line would show up as well.
    const int r = parse_entry_line(&line[0], "/5", record, &old_path);
    got += std::to_string(r) + " old_path=" + old_path + " " + props_text(record) + "\n";
    pos = nl + 1;
  }
  EXPECT_EQ(got, want);
  // These two look at the expectation file, not at the reader's output: they make sure the data
  // still hold a share root whose path is "/".
  EXPECT_NE(want.find("object_guid=root-12 parent_guid="), std::string::npos);
  EXPECT_NE(want.find(" path=/ version_guid=root-version-12"), std::string::npos);
}

// A rename's or move's old path, and a change's version time, travel last on its journal line and
// only there; readers that do not ask for the old path, and lines without it, read as before.
TEST(entry_line_reader, old_path_travels_in_journal_lines_only) {
  index_iface_props p = regular_file();
  p.vtime = 1700000000123456789LL;
  const std::string old_path = "/docs/old name.txt";
  thread_line with(REN, p, true, "/5", &old_path);
  std::string line(with.data(), with.size());
  const std::string plain = build_entry_line(REN, p, true, "/5");
  // Dropping the newline from the plain line leaves its closing bar, which then also opens <OLDP>;
  // the old path adds one tag and changes nothing before it.
  EXPECT_EQ(line, plain.substr(0, plain.size() - 1) + "<OLDP>/5/docs/old name.txt|\n");
  // The old path is passed here as well, to show that the collect form ignores it and gives the
  // same bytes as without it.
  thread_line collect(REN, p, false, "/5", &old_path);
  const std::string collect_line(collect.data(), collect.size());
  EXPECT_EQ(collect_line, build_entry_line(REN, p, false, "/5"));
  EXPECT_EQ(collect_line.find("<OLDP>"), std::string::npos);
  EXPECT_EQ(collect_line.find("<VTIM>"), std::string::npos) << "the index server sees no new tag";
  EXPECT_NE(line.find("|<VTIM>1700000000123456789|"), std::string::npos) << "the journal keeps the version time";

  line.pop_back();
  index_iface_props got;
  // Starts with text so that the read has to replace it. Further down, a line without <OLDP> must
  // empty the string, or a caller reusing it would take the previous line's old path for this
  // one's.
  std::string was = "stale";
  ASSERT_EQ(parse_entry_line(&line[0], "/5", got, &was), 0);
  EXPECT_EQ(was, old_path);
  EXPECT_EQ(got.path, p.path);
  index_iface_props again;
  std::string copy = plain.substr(0, plain.size() - 1);
  ASSERT_EQ(parse_entry_line(&copy[0], "/5", again, &was), 0);
  EXPECT_EQ(was, "");
  EXPECT_EQ(props_text(again), props_text(got));
}

// Only a NUL is refused, in every text of a record: everything else a line carries.
TEST(entry_line_safety, only_a_nul_is_refused) {
  ScopedLogCapture capture(-1);
  struct nul_case {
    const char* field;
    std::function<void(index_iface_props&)> spoil;
  };
  const std::string nul("a\0b", 3);
  const std::vector<nul_case> cases = {
      {"path", [&](index_iface_props& p) { p.path = "/" + nul; }},
      {"version_guid", [&](index_iface_props& p) { p.version_guid = nul; }},
      {"object_guid", [&](index_iface_props& p) { p.object_guid = nul; }},
      {"parent_guid", [&](index_iface_props& p) { p.parent_guid = nul; }},
      {"link_target", [&](index_iface_props& p) { p.link_target = nul; }},
      {"xattr", [&](index_iface_props& p) { p.xattr = nul; }},
      {"custom property key", [&](index_iface_props& p) { p.custom_props[nul] = "v"; }},
      {"custom property value", [&](index_iface_props& p) { p.custom_props["k"] = nul; }},
  };
  for (const nul_case& c : cases) {
    // Starting from a record that passes leaves the spoiled field as the sole reason for the
    // refusal.
    index_iface_props p = regular_file_add();
    c.spoil(p);
    capture.log().clear();
    EXPECT_EQ(check_line_safe(p, "test"), EINVAL) << c.field;
    // Searching backwards from position 0 can match only at the start, so this tests that the
    // message begins with the name of the field at fault.
    EXPECT_EQ(capture.log().find("holds a NUL byte").text.rfind(std::string("INDEX_IFACE: Error: ") + c.field, 0), 0u)
        << c.field;
  }
  // Holds the bytes that force coding, apart from NUL, plus control bytes, invalid UTF-8 and an
  // empty custom key. All of it has to pass, because the writer can code what the plain form
  // cannot carry.
  index_iface_props awkward = regular_file_add();
  awkward.path = "/a|b/<ADD>/c:d\n\r\t\x01\xff";
  awkward.version_guid = "V|<";
  awkward.object_guid = "O>";
  awkward.parent_guid = "P\n";
  awkward.link_target = "|<ERP>x";
  awkward.xattr = "x\ny";
  awkward.custom_props[""] = "";
  awkward.custom_props["a:b"] = "1:2";
  EXPECT_EQ(check_line_safe(awkward, "test"), 0);
}

// Every byte value at every position of texts around the sixteen-byte steps of the scan: whether it
// is written plain (the form lines always had) or coded, in a text and in a custom value (where ':'
// is coded too), and that the line reads it back.
TEST(entry_line_safety, every_byte_is_judged_at_every_position) {
  ScopedLogCapture capture(-1);
  // Lengths just below, at and above 16 and 32, and one below 48, put each byte at both edges of a
  // step and in the remainder. They add up to 230 positions, so 256 byte values make 58880 lines.
  for (size_t len : {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47}) {
    for (size_t pos = 0; pos < len; ++pos) {
      for (int b = 0; b < 256; ++b) {
        std::string text(len, 'x');
        text[pos] = static_cast<char>(b);
        // These five force coding in a text; a colon does so only in the custom value, as the
        // second check below expects. A NUL is coded and reads back whole, although
        // check_line_safe refuses the record.
        const bool splits = b == 0 || b == '\n' || b == '|' || b == '<' || b == '>';
        index_iface_props p;
        p.object_guid = "O";
        p.xattr = text;
        p.custom_props["k"] = text;
        std::string line = build_entry_line(UPD, p, true, "/");
        EXPECT_EQ(line.find("|<XATTR%>") != std::string::npos, splits) << len << " " << pos << " " << b;
        EXPECT_EQ(line.find("|<CPRP%>") != std::string::npos, splits || b == ':') << len << " " << pos << " " << b;
        EXPECT_EQ(check_line_safe(p, "test") == 0, b != 0) << len << " " << pos << " " << b;
        line.pop_back();
        index_iface_props got;
        ASSERT_TRUE(line_codec::read_entry_line(line, "/", got, nullptr, nullptr)) << line;
        EXPECT_EQ(got.xattr, text) << len << " " << pos << " " << b;
        EXPECT_EQ(got.custom_props["k"], text) << len << " " << pos << " " << b;
      }
    }
  }
}

}  // namespace
