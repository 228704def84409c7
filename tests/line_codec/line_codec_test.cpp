// The entry-line codec: its tag table, the value encoding, the tag reader, and the writer and readers
// of whole lines as each other's inverse over random records of random bytes (the library's reader
// for the journal form, the index server's for the collect form).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "collect_line.h"
#include "entry_record.h"
#include "line_codec.h"
#include "props_text.h"
#include "record_views.h"

namespace {

using ops = index_iface_props::ops;
using line_codec::tag;

TEST(line_codec_tags, the_table_spells_every_tag_once_and_in_order) {
  ASSERT_EQ(line_codec::kTagCount, static_cast<size_t>(tag::old_path));
  for (size_t k = 0; k < line_codec::kTagCount; ++k) {
    const line_codec::tag_info& t = line_codec::kTags[k];
    EXPECT_EQ(static_cast<size_t>(t.id), k + 1) << t.name;
    EXPECT_EQ(line_codec::find_tag(t.name, strlen(t.name)), t.id) << t.name;
    EXPECT_EQ(&line_codec::info_of(t.id), &t) << t.name;
    // No name ends in the coded mark nor holds a byte that ends a name.
    EXPECT_EQ(std::string(t.name).find_first_of("%|<>\n"), std::string::npos) << t.name;
  }
  for (const char* unknown : {"", "A", "ADDX", "add", "ERP%", "CPR", "XATTRS", "OLD"})
    EXPECT_EQ(line_codec::find_tag(unknown, strlen(unknown)), tag::unknown) << unknown;
}

TEST(line_codec_encoding, every_byte_is_coded_so_that_no_delimiter_is_left) {
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    std::string coded;
    line_codec::append_encoded(coded, one);
    const bool escaped = strchr("|<>:%\n\r", b) != nullptr || b == 0;
    EXPECT_EQ(coded.size(), escaped ? 3u : 1u) << b;
    EXPECT_EQ(coded.find_first_of(std::string("|<>:\n\r\0", 7)), std::string::npos) << b;
    if (escaped) {
      char want[4];
      snprintf(want, sizeof want, "%%%02X", b);
      EXPECT_EQ(coded, want);
    }
    std::string back;
    ASSERT_TRUE(line_codec::append_decoded(back, coded)) << b;
    EXPECT_EQ(back, one) << b;
    EXPECT_EQ(line_codec::plain_text(one), !(b == 0 || b == '\n' || b == '|' || b == '<' || b == '>')) << b;
    EXPECT_EQ(line_codec::plain_custom(one), line_codec::plain_text(one) && b != ':') << b;
  }
  EXPECT_TRUE(line_codec::plain_text(""));
  EXPECT_FALSE(line_codec::plain_custom(""));
  for (const char* bad : {"%", "%4", "a%g0", "%0g", "%%41"}) {
    std::string out;
    EXPECT_FALSE(line_codec::append_decoded(out, bad)) << bad;
  }
  std::string out;
  ASSERT_TRUE(line_codec::append_decoded(out, "%7c%7C%41x"));
  EXPECT_EQ(out, "||Ax");
}

TEST(line_codec_reader, tags_are_walked_with_their_offsets_and_forms) {
  const std::string line = "*??|<ADD>|<NEW>v|<ERP%>/5/a%7C|<LFN>|<CPRP>custom_k:v|";
  line_codec::tag_reader tags(line);
  line_codec::tag_view t;
  struct want {
    tag id;
    const char* name;
    const char* value;
    bool coded;
    size_t offset;
  };
  const want expected[] = {{tag::add, "ADD", "", false, 3},
                           {tag::unknown, "NEW", "v", false, 9},
                           {tag::path, "ERP", "/5/a%7C", true, 16},
                           {tag::leaf_name, "LFN", "", false, 30},
                           {tag::custom_prop, "CPRP", "custom_k:v", false, 36}};
  for (const want& w : expected) {
    ASSERT_TRUE(tags.next(t)) << w.name;
    EXPECT_EQ(t.id, w.id) << w.name;
    EXPECT_EQ(t.name, w.name);
    EXPECT_EQ(t.value, w.value) << w.name;
    EXPECT_EQ(t.coded, w.coded) << w.name;
    EXPECT_EQ(t.offset, w.offset) << w.name;
  }
  EXPECT_FALSE(tags.next(t));
  EXPECT_EQ(tags.fault(), nullptr);
  line_codec::tag_reader empty("*??|");
  EXPECT_FALSE(empty.next(t));
  EXPECT_EQ(empty.fault(), nullptr);
}

// A journalled old path lies below the content root as a path must, or the line is refused with
// the path named: whether or not the caller asks for the old path, so that a reader that does not
// (the journal tool did not) judges the line as the replay, which does, judges it.
TEST(line_codec_reader, an_old_path_of_another_content_root_is_refused) {
  const std::string line = "*??|<REN>|<BAP>O|<ERP>/5/b|<OLDP>/6/x|";
  index_iface_props got;
  std::string old_path, why;
  EXPECT_FALSE(line_codec::read_entry_line(line, "/5", got, &old_path, &why));
  EXPECT_NE(why.find("[/6/x]"), std::string::npos) << why;
}

// The smallest input of tests/fuzz/journal_reader_fuzzer on which a reader that passes no old path
// accepted what the replay refuses: the codec read OLDP only when asked for it.
TEST(line_codec_reader, an_old_path_of_another_content_root_is_refused_unasked) {
  index_iface_props got;
  std::string why;
  EXPECT_FALSE(line_codec::read_entry_line("*??|<OLDP>/6|", "/5", got, nullptr, &why));
  EXPECT_NE(why.find("[/6]"), std::string::npos) << why;
}

// ---- whole lines over random records

// Random bytes, half of them drawn from those that matter to the format.
class byte_source {
 public:
  explicit byte_source(uint64_t seed) : rng_(seed) {}
  uint64_t below(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }
  bool one_in(uint64_t n) { return below(n) == 0; }
  std::string bytes(size_t max_len) {
    static const char kAwkward[] = "|<>:%\n\r\t\0/*?ERPADD \x01\x7f\x80\xff";
    size_t len = one_in(50) ? below(max_len + 1) : below(std::min<size_t>(max_len, 24) + 1);
    std::string s;
    for (size_t i = 0; i < len; ++i)
      s += one_in(2) ? kAwkward[below(sizeof kAwkward - 1)] : static_cast<char>(below(256));
    return s;
  }
  int64_t number() {
    switch (below(4)) {
      case 0: return -1;  // not set
      case 1: return static_cast<int64_t>(below(2000)) - 1000;
      default: return static_cast<int64_t>(rng_());
    }
  }
  std::string path() { return one_in(8) ? "/" : "/" + bytes(one_in(20) ? 4096 : 300); }

 private:
  std::mt19937_64 rng_;
};

index_iface_props random_record(byte_source& src) {
  index_iface_props p;
  p.path = src.one_in(10) ? "" : src.path();
  p.version_guid = src.one_in(4) ? "" : src.bytes(40);
  p.object_guid = src.bytes(40);
  p.parent_guid = src.one_in(4) ? "" : src.bytes(40);
  p.mode_valid = src.one_in(2);
  p.mode = static_cast<uint32_t>(src.number());
  p.uid_valid = src.one_in(2);
  p.uid = static_cast<uint32_t>(src.number());
  p.gid_valid = src.one_in(2);
  p.gid = static_cast<uint32_t>(src.number());
  p.size = src.number();
  p.atime = src.number();
  p.ctime = src.number();
  p.mtime = src.number();
  p.dtime = src.number();
  p.vtime = src.number();
  p.vtime_sec = src.number();
  p.extent_present = static_cast<int32_t>(src.number());
  p.extent_size = src.number();
  p.link_target = src.one_in(3) ? "" : src.bytes(255);
  const int64_t kinds[] = {-1, 0, 1, src.number()};
  p.is_extent = static_cast<int32_t>(kinds[src.below(4)]);
  p.extent_number = src.number();
  p.xattr = src.one_in(3) ? "" : src.bytes(255);
  for (uint64_t n = src.below(4); n > 0; --n) p.custom_props[src.bytes(16)] = src.bytes(40);
  return p;
}


// The line of p, written into a buffer of exactly its bound with guard bytes behind it.
std::string written(ops op, const index_iface_props& p, bool to_journal, const std::string& sync_folder,
                    const std::string* old_path) {
  const size_t bound = line_codec::entry_line_bound(p, sync_folder, old_path);
  std::vector<char> buf(bound + 64, '\x5a');
  const size_t n = line_codec::write_entry_line(buf.data(), op, p, to_journal, sync_folder, old_path);
  EXPECT_LE(n, bound);
  for (size_t i = bound; i < buf.size(); ++i) EXPECT_EQ(buf[i], '\x5a') << "written past the bound at " << i;
  return std::string(buf.data(), n);
}

const ops kOps[] = {index_iface_props::IDX_OP_NONE, index_iface_props::IDX_OP_ADD, index_iface_props::IDX_OP_UPD,
                    index_iface_props::IDX_OP_DEL, index_iface_props::IDX_OP_REN};
const char* const kSyncFolders[] = {"/5", "/", "/1234567", "/s|<x>%"};

// Any bytes in any field (NUL too, which only the library's check refuses), empty values, the share
// root, 4 KiB paths: the journal form reads back exactly what it carries.
TEST(line_codec_round_trip, the_journal_form_reads_back_every_field_it_carries) {
  byte_source src(0x5eed0001);
  for (int i = 0; i < 30000; ++i) {
    const index_iface_props p = random_record(src);
    const ops op = kOps[src.below(5)];
    const std::string sync_folder = kSyncFolders[src.below(4)];
    const std::string old_path = src.one_in(3) ? "" : src.path();
    std::string line = written(op, p, true, sync_folder, &old_path);
    ASSERT_GE(line.size(), 5u);
    ASSERT_EQ(line.compare(0, 4, "*??|"), 0);
    ASSERT_EQ(line.find('\n'), line.size() - 1) << i;
    ASSERT_EQ(line.find('\0'), std::string::npos) << i;
    line.pop_back();
    index_iface_props got;
    std::string got_old = "stale", why;
    ASSERT_TRUE(line_codec::read_entry_line(line, sync_folder, got, &got_old, &why)) << i << ": " << why << "\n" << line;
    EXPECT_EQ(props_text(got), props_text(journal_view(op, p))) << i << "\n" << line;
    EXPECT_EQ(got_old, old_path) << i;
  }
}

// The collect form, as the index server reads it: every field it carries, the leaf name included.
TEST(line_codec_round_trip, the_collect_form_reads_back_in_the_index_server) {
  using iiface_server::CollectEntry;
  byte_source src(0x5eed0002);
  for (int i = 0; i < 30000; ++i) {
    index_iface_props p = random_record(src);
    const ops op = kOps[src.below(5)];
    const std::string sync_folder = kSyncFolders[src.below(4)];
    p = as_sent(op, p);
    std::string line = written(op, p, false, sync_folder, nullptr);
    line.pop_back();
    CollectEntry e;
    ASSERT_EQ(iiface_server::parse_collect_line(line, &e), "") << i << "\n" << line;
    EXPECT_EQ(collect_text(e), collect_text(collect_view(op, p, sync_folder))) << i << "\n" << line;
  }
}

}  // namespace
