// Names, link targets, extended attributes and custom properties of every byte a file system or the
// interface allows, through the whole road against the reference server: recorded, journalled,
// replayed after a restart, delivered, found by path and by GUID, browsed, renamed, replayed again.
// Every answer is the bytes given.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "entry_line.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

// One test name: the label shown in failure traces and the raw bytes. The bytes serve as a leaf,
// and also inside link targets, extended attributes and custom property keys and values.
struct awkward {
  const char* what;
  std::string name;
};

// A leaf of 255 bytes made of the bytes below, each several times.
std::string long_leaf() {
  // The length 11 covers the bytes of the literal. The "a" is appended on its own because, written
  // straight after \xff, it would be read as one more hex digit of that escape.
  const std::string mix = std::string("|<>:%\n\r\t\x01\x7f\xff", 11) + "a";
  std::string out;
  while (out.size() < 255) out += mix;
  // The mix is 12 bytes, so the loop stops at 22 copies, 264 bytes. The cut leaves 21 whole copies
  // and the first three bytes of another, "|<>".
  out.resize(255);
  return out;
}

// No name may hold a slash, since the checks take the leaf from behind the last one, or a zero
// byte, since the selectors are filled through c_str(). Names must differ, or two records would
// share a path. The position counts too: it decides which GUID suffixes, mode and neighbouring
// names a record gets.
const std::vector<awkward> kNames = {
    {"bar", "a|b"},
    {"less than", "a<b"},
    {"greater than", "a>b"},
    {"colon", "a:b"},
    {"a tag name", "<ADD>"},
    {"a tag with its value", "|<ERP>x"},
    {"a whole line", "*??|<DEL>|<BAP>O|\n"},
    {"newline", "a\nb"},
    {"carriage return", "a\rb"},
    {"CR LF at the end", "a\r\n"},
    {"tab", "a\tb"},
    {"control bytes", "\x01\x02\x1b[31m\x1f\x7f"},
    {"invalid UTF-8", "bad\xff\xfe"},
    {"a truncated sequence", "\xc3"},
    {"a surrogate", "\xed\xa0\x80"},
    {"U+FFFE", "\xef\xbf\xbe"},
    {"UTF-8", "\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"},
    {"percent", "100%"},
    {"an escape that is not one", "%7C%zz%"},
    {"XML markup", "&amp;<![CDATA[x]]>"},
    {"custom prefix", "custom_k:v"},
    {"backslash and quotes", "\\\"'"},
    {"blank", " "},
    {"255 bytes", long_leaf()},
};

class AwkwardNames : public ShareFixture {
 protected:
  // The directory is awkward itself, so each path below it carries a bar, tag characters and a
  // newline whatever its leaf is.
  static constexpr const char* kDirName = "d|<ir>\n";

  static std::string dir_path() { return std::string("/") + kDirName; }
  // The number keeps GUIDs distinct, and each third one gets special bytes: 0 gives O0 with the
  // suffix, 1 gives plain O1.
  static std::string guid(size_t k) { return "O" + std::to_string(k) + (k % 3 == 0 ? "|<\n>:%" : ""); }

  // The record of kNames[k] (or of a renamed one) below the awkward directory.
  static index_iface_props record(size_t k, const std::string& leaf) {
    // "D|<>" is the object GUID that directory() sets; the two must change together, or browsing
    // the directory by GUID would miss these records.
    index_iface_props p = file_props("x", "D|<>", dir_path());
    p.path = dir_path() + "/" + leaf;
    p.object_guid = guid(k);
    // With the suffix rule of guid() this gives every combination: k = 0 has both GUIDs awkward, 1
    // neither, 2 only the version, 3 only the object.
    p.version_guid = "V" + std::to_string(k) + (k % 2 == 0 ? ":\r" : "");
    p.vtime = 1700000000000000000LL + static_cast<long long>(k);
    // Odd records become symbolic links whose target holds two awkward names: k = 1 points to
    // "../a<b/a>b".
    if (k % 2 == 1) {
      p.mode = 0120777;
      p.link_target = "../" + leaf + "/" + kNames[(k + 1) % kNames.size()].name;
    }
    p.xattr = "user.n=" + leaf;
    // The leaf is the key and the name five places on is the value, wrapping at the end: k = 0
    // stores "|<ERP>x" under "a|b", k = 20 stores "a<b".
    p.custom_props[leaf] = kNames[(k + 5) % kNames.size()].name;
    p.custom_props["empty"] = "";
    p.custom_props[""] = "empty key";
    return p;
  }
  static index_iface_props directory() {
    index_iface_props d = dir_props(kDirName);
    d.object_guid = "D|<>";
    d.version_guid = "DV|<>";
    return d;
  }

  // What the lookups answer of kNames[k] equals what was recorded.
  void expect_found(index_iface& iface, size_t k, const index_iface_props& want, const std::string& when) {
    SCOPED_TRACE(when + ": " + kNames[k].what);
    index_iface_props by_path, by_guid;
    index_iface_browse_fields path_sel;
    path_sel.path = want.path.c_str();
    // A failed ASSERT leaves only this helper, so the test goes on with the next name.
    ASSERT_EQ(iface.find_by_path(path_sel, by_path), 0);
    index_iface_browse_fields guid_sel;
    guid_sel.object_guid = want.object_guid.c_str();
    ASSERT_EQ(iface.find_by_guid(guid_sel, by_guid), 0);
    for (const index_iface_props* got : {&by_path, &by_guid}) {
      EXPECT_EQ(got->path, want.path);
      // The expected name is cut from the path, because record() and the renames put the new leaf
      // only there.
      EXPECT_EQ(got->name, want.path.substr(want.path.rfind('/') + 1));
      EXPECT_EQ(got->object_guid, want.object_guid);
      EXPECT_EQ(got->version_guid, want.version_guid);
      EXPECT_EQ(got->parent_guid, want.parent_guid);
      EXPECT_EQ(got->link_target, want.link_target);
      EXPECT_EQ(got->xattr, want.xattr);
      EXPECT_EQ(got->custom_props, want.custom_props);
    }
  }

  // The (object GUID, path) of the awkward directory's children, browsed by GUID and by path.
  void expect_children(index_iface& iface, const std::set<std::pair<std::string, std::string>>& want,
                       const std::string& when) {
    SCOPED_TRACE(when);
    for (bool by_path : {false, true}) {
      index_iface_browse_fields sel;
      // Named locals, because the selector is given their c_str(), which must stay valid until the
      // browse call below.
      const std::string dir = dir_path(), dir_guid = directory().object_guid;
      if (by_path) sel.path = dir.c_str();
      else sel.object_guid = dir_guid.c_str();
      std::list<index_iface_props*> items;
      ASSERT_EQ(by_path ? iface.browse_by_path(sel, items) : iface.browse_by_guid(sel, items), 0);
      std::set<std::pair<std::string, std::string>> got;
      // The strings are copied into a set, so the order of the answer does not matter and nothing
      // refers to the items once they are freed.
      for (const index_iface_props* p : items) got.emplace(p->object_guid, p->path);
      iface.delete_browse_memory(items);
      EXPECT_EQ(got, want) << (by_path ? "by path" : "by GUID");
    }
  }

  // Finds each record's version among those stored for its object. A rename keeps the version
  // GUID, so after one the same version must show the new path.
  void expect_stored(const std::vector<index_iface_props>& want, const std::string& when) {
    SCOPED_TRACE(when);
    for (const index_iface_props& p : want) {
      SCOPED_TRACE(p.path);
      bool found = false;
      for (const auto& it : stored_versions(p.object_guid)) {
        if (it.version_guid != p.version_guid) continue;
        found = true;
        EXPECT_EQ(it.full_path, "/5" + p.path);
        EXPECT_EQ(it.leaf_name, p.path.substr(p.path.rfind('/') + 1));
        EXPECT_EQ(it.link_target, p.link_target);
        EXPECT_EQ(it.xattr, p.xattr);
        EXPECT_EQ(it.custom_props, p.custom_props);
      }
      // Without this, a version the server does not hold would pass, as none of the comparisons
      // above would run.
      EXPECT_TRUE(found);
    }
  }

  // Every line of the current journal read back; the records in order.
  std::vector<index_iface_props> journalled(int seq) {
    std::vector<index_iface_props> out;
    const std::string text = read_text(journal_path(seq));
    for (size_t pos = 0; pos < text.size();) {
      const size_t nl = text.find('\n', pos);
      // A tail without a newline is not a finished line and is not counted.
      if (nl == std::string::npos) break;
      std::string line = text.substr(pos, nl - pos);
      index_iface_props p;
      // The parser works on a copy of the line. A line that fails to parse is still appended, so
      // later records keep their positions.
      EXPECT_EQ(parse_entry_line(&line[0], "/5", p), 0) << line;
      out.push_back(p);
      pos = nl + 1;
    }
    return out;
  }
};

TEST_F(AwkwardNames, every_name_travels_the_whole_road_as_the_bytes_given) {
  write_text(hook_file_, "");  // held back: the first answers come from pending changes and their journal
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  std::vector<index_iface_props> items;
  std::set<std::pair<std::string, std::string>> children;
  // Added before its children, the directory takes the first journal line, which is why kNames[k]
  // is read at lines[1 + k] below.
  ASSERT_EQ(iface->add_item(directory()), 0);
  for (size_t k = 0; k < kNames.size(); ++k) {
    items.push_back(record(k, kNames[k].name));
    ASSERT_EQ(iface->add_item(items.back()), 0) << kNames[k].what;
    children.emplace(items.back().object_guid, items.back().path);
  }
  // A path of 4 KiB: sixteen levels of 255-byte names.
  std::vector<index_iface_props> deep;
  std::string parent = directory().object_guid, path = dir_path();
  for (int level = 0; level < 16; ++level) {
    // Levels 0 to 14 are directories, each the parent of the next; level 15 is a file.
    index_iface_props p = level < 15 ? dir_props("x") : file_props("x");
    // The first byte is replaced by a letter from a to p, so the levels differ while each name
    // stays 255 bytes, 256 with its slash.
    path += "/" + std::string(1, static_cast<char>('a' + level)) + long_leaf().substr(1);
    p.path = path;
    p.parent_guid = parent;
    // Also sets the parent for the next level, so it has to come after parent_guid has taken the
    // old value.
    p.object_guid = parent = "deep" + std::to_string(level);
    p.version_guid = "deep-v" + std::to_string(level);
    ASSERT_EQ(iface->add_item(p), 0);
    deep.push_back(p);
  }
  // 8 bytes of directory path and 16 * 256 make 4104.
  ASSERT_EQ(deep.back().path.size(), dir_path().size() + 16 * 256);
  // Only the top level is a direct child of the awkward directory; the deeper ones must not show
  // up when it is browsed.
  children.emplace(deep.front().object_guid, deep.front().path);

  // Journalled: one line per change, each read back to its record.
  const std::vector<index_iface_props> lines = journalled(1);
  // 1 + 24 + 16 = 41 lines. A raw newline in any name would split a line and raise the count. It
  // is an ASSERT because the indexing below relies on it.
  ASSERT_EQ(lines.size(), 1 + kNames.size() + deep.size());
  for (size_t k = 0; k < kNames.size(); ++k) {
    SCOPED_TRACE(kNames[k].what);
    EXPECT_EQ(lines[1 + k].path, items[k].path);
    EXPECT_EQ(lines[1 + k].object_guid, items[k].object_guid);
    EXPECT_EQ(lines[1 + k].link_target, items[k].link_target);
    EXPECT_EQ(lines[1 + k].custom_props, items[k].custom_props);
  }
  EXPECT_EQ(lines.back().path, deep.back().path);

  for (size_t k = 0; k < kNames.size(); ++k) expect_found(*iface, k, items[k], "pending");
  expect_children(*iface, children, "pending");

  // Replayed after a restart, still held back.
  iface.reset();
  iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  for (size_t k = 0; k < kNames.size(); ++k) expect_found(*iface, k, items[k], "replayed");
  expect_children(*iface, children, "replayed");

  // Delivered: the index server holds the bytes, and answers them through the web search.
  ASSERT_EQ(unlink(hook_file_.c_str()), 0);
  ASSERT_EQ(iface->flush(), 0);
  expect_stored(items, "delivered");
  expect_stored(deep, "delivered");
  for (size_t k = 0; k < kNames.size(); ++k) expect_found(*iface, k, items[k], "from the index server");
  expect_children(*iface, children, "from the index server");
  index_iface_props far;
  index_iface_browse_fields deep_sel;
  deep_sel.path = deep.back().path.c_str();
  ASSERT_EQ(iface->find_by_path(deep_sel, far), 0);
  EXPECT_EQ(far.object_guid, deep.back().object_guid);

  // Renamed, each to the next one's name with a suffix, and replayed once more before delivery.
  write_text(hook_file_, "");
  std::vector<index_iface_props> renamed;
  children.clear();
  children.emplace(deep.front().object_guid, deep.front().path);
  for (size_t k = 0; k < kNames.size(); ++k) {
    index_iface_props r = items[k];
    // The suffix keeps every new path apart from all old ones. Without it, item 0 would take the
    // old path of item 1, and the ENOENT check below would fail.
    r.path = dir_path() + "/" + kNames[(k + 1) % kNames.size()].name + "|\n" + std::to_string(k);
    // The original times differ by at most 23, so adding 1000 puts every rename later than every
    // original record.
    r.vtime += 1000;
    ASSERT_EQ(iface->rename_item(r, r.parent_guid, items[k].path, false), 0) << kNames[k].what;
    renamed.push_back(r);
    children.emplace(r.object_guid, r.path);
  }
  iface.reset();
  iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  for (size_t k = 0; k < kNames.size(); ++k) {
    expect_found(*iface, k, renamed[k], "renamed, replayed");
    index_iface_props gone;
    index_iface_browse_fields old_sel;
    old_sel.path = items[k].path.c_str();
    // The old path was already delivered and the rename is still held back, so this answer has to
    // come from the replayed rename.
    EXPECT_EQ(iface->find_by_path(old_sel, gone), ENOENT) << kNames[k].what;
  }
  expect_children(*iface, children, "renamed, replayed");
  ASSERT_EQ(unlink(hook_file_.c_str()), 0);
  ASSERT_EQ(iface->flush(), 0);
  expect_stored(renamed, "renamed, delivered");
  for (size_t k = 0; k < kNames.size(); ++k) expect_found(*iface, k, renamed[k], "renamed, from the index server");
  expect_children(*iface, children, "renamed, from the index server");
}

}  // namespace
