// A journal written before values could be coded, kept as data/earlier_journal/collect_file_0000000001
// (recorded by the library of that time from the changes below, with the names it could carry then:
// CR, tab, control bytes, UTF-8 and invalid UTF-8, '%' and ':', names that read like tags, a 255-byte
// leaf, renames, moves, extents, the share root). The same changes recorded now write it byte for
// byte, and a start on it answers what the recording run answered (answers.txt).
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "props_text.h"
#include "share_fixture.h"

using namespace iiface_test;

namespace {

const std::string kData = std::string(IIFACE_TEST_DATA_DIR) + "/earlier_journal/";

class EarlierJournal : public ShareFixture {
 protected:
  // The objects the changes name, in answers.txt's order.
  static std::vector<std::string> objects() {
    std::vector<std::string> guids = {"O-docs", "O-a.txt"};
    for (int k = 0; k < 18; ++k) guids.push_back("O-n" + std::to_string(k));
    for (const char* g : {"O-link", "O-fifo", "O-dev", "O-remote", "O-ren", "O-gone"}) guids.push_back(g);
    guids.push_back(root_guid());
    return guids;
  }

  // Records the fixture's changes.
  void record_the_changes(index_iface& iface) {
    auto add = [&](const index_iface_props& p) { EXPECT_EQ(iface.add_item(p), 0) << p.path; };
    index_iface_props d = dir_props("docs");
    d.uid_valid = d.gid_valid = true;
    d.uid = 1000;
    d.gid = 100;
    d.atime = 1700000001;
    d.ctime = 1700000002;
    d.mtime = 1700000003;
    d.vtime_sec = 1700000000;
    add(d);
    index_iface_props f = file_props("a.txt", "O-docs", "/docs");
    f.uid_valid = f.gid_valid = true;
    f.uid = 0;
    f.gid = 4294967294u;
    f.atime = -5;
    f.ctime = 2000000000000LL;
    f.size = 9223372036854775807LL;
    f.xattr = "user.a=1;user.b=x y";
    f.custom_props["color"] = "red";
    f.custom_props["Owner"] = "bob smith";
    f.custom_props["pct"] = "100%";
    f.extent_present = 1;
    f.extent_size = 65536;
    add(f);
    const std::vector<std::string> names = {"with space", "cr\rin", "tab\tin", "\xc3\xbcn\xc3\xaf", "bad\xff\xfe utf8",
                                            "ctl\x01\x1f\x7f", "100%.txt", "%3C%7C%3E", "a:b", "ADD", "*??",
                                            "back\\slash", "quote\"'&;", std::string(255, 'L'), "ERP", "=x", "-", "+1"};
    for (size_t k = 0; k < names.size(); ++k) {
      index_iface_props p = file_props(names[k], "O-docs", "/docs");
      p.object_guid = "O-n" + std::to_string(k);
      p.version_guid = "V-n" + std::to_string(k);
      add(p);
    }
    index_iface_props l = file_props("link", "O-docs", "/docs");
    l.mode = 0120777;
    l.link_target = "../x y/\xe2\x82\xac %41 :colon \r";
    add(l);
    index_iface_props fifo = file_props("fifo");
    fifo.mode = 010644;
    add(fifo);
    index_iface_props dev = file_props("dev");
    dev.mode = 020644;
    dev.custom_props["rdev"] = "1,3";
    add(dev);
    // An update merged into the pending add, and one of an item not pending (a record of its own).
    f.size = 77;
    f.mtime = 1700000100;
    f.vtime = 1700000100000000001LL;
    EXPECT_EQ(iface.update_item(f), 0);
    index_iface_props u = file_props("elsewhere.txt");
    u.object_guid = "O-remote";
    u.version_guid = "V-remote";
    u.vtime = 1700000200000000002LL;
    u.size = 5;
    EXPECT_EQ(iface.update_item(u), 0);
    // An update that moves a pending item.
    index_iface_props mv = file_props("moved.txt");
    mv.object_guid = "O-n0";
    mv.version_guid = "V-n0";
    mv.vtime = 1700000300000000003LL;
    EXPECT_EQ(iface.update_item(mv), 0);
    // A rename of an item not pending, and one of a pending item.
    index_iface_props r = file_props("renamed.txt");
    r.object_guid = "O-ren";
    r.version_guid = "V-ren";
    r.vtime = 1700000400000000004LL;
    EXPECT_EQ(iface.rename_item(r, root_guid(), "/was here.txt", false), 0);
    index_iface_props r2 = file_props("tab\tgone", "O-docs", "/docs");
    r2.object_guid = "O-n2";
    r2.version_guid = "V-n2";
    r2.vtime = 1700000500000000005LL;
    EXPECT_EQ(iface.rename_item(r2, "O-docs", "/docs/tab\tin", false), 0);
    index_iface_props del = file_props("gone.txt");
    del.object_guid = "O-gone";
    del.version_guid = "V-gone";
    del.dtime = 1700000600;
    del.vtime = 1700000600000000006LL;
    EXPECT_EQ(iface.delete_item(del), 0);
    for (int n = 0; n < 2; ++n) {
      index_iface_props x;
      x.is_extent = 1;
      x.extent_number = n;
      x.size = 65536;
      x.object_guid = "O-a.txt";
      x.parent_guid = "O-a.txt";
      x.version_guid = "V-a.txt-x" + std::to_string(n);
      x.path = "/docs/a.txt";
      x.vtime = 1700000000123456789LL;
      EXPECT_EQ(iface.add_item(x), 0);
    }
    index_iface_props root;
    root.path = "/";
    root.object_guid = root_guid();
    root.version_guid = iiface_server::Store::root_version_guid(kSubclient);
    root.mode_valid = true;
    root.mode = 040755;
    root.mtime = 1700000700;
    root.vtime = 1700000700000000007LL;
    EXPECT_EQ(iface.update_item(root), 0);
  }

  // "GUID result record" per object, as answers.txt holds them.
  static std::string answers(index_iface& iface) {
    std::string out;
    for (const std::string& g : objects()) {
      index_iface_browse_fields fields;
      fields.object_guid = g.c_str();
      index_iface_props got;
      const int r = iface.find_by_guid(fields, got);
      out += g + " " + std::to_string(r) + " " + props_text(got) + "\n";
    }
    return out;
  }
};

TEST_F(EarlierJournal, the_same_changes_are_journalled_byte_for_byte_as_before) {
  write_text(hook_file_, "");  // nothing is delivered, so the whole journal stays
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  record_the_changes(*iface);
  EXPECT_EQ(answers(*iface), read_text(kData + "answers.txt"));
  iface.reset();
  const std::string written = read_text(journal_path(1)), earlier = read_text(kData + "collect_file_0000000001");
  ASSERT_FALSE(earlier.empty());
  EXPECT_EQ(written, earlier);
}

TEST_F(EarlierJournal, a_start_on_the_earlier_journal_answers_as_the_recording_run_did) {
  ASSERT_EQ(mkdir(index_root_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(collect_dir().c_str(), 0755), 0);
  write_text(journal_path(1), read_text(kData + "collect_file_0000000001"));
  write_text(hook_file_, "");
  auto iface = make_iface();
  ASSERT_EQ(iface->init(), 0);
  EXPECT_EQ(answers(*iface), read_text(kData + "answers.txt"));

  // Delivered, the index server holds every item at the path the journal gave it.
  ASSERT_EQ(unlink(hook_file_.c_str()), 0);
  ASSERT_EQ(iface->flush(), 0);
  EXPECT_EQ(stored_versions("O-n1").at(0).full_path, "/5/docs/cr\rin");
  EXPECT_EQ(stored_versions("O-n5").at(0).full_path, "/5/docs/ctl\x01\x1f\x7f");
  EXPECT_EQ(stored_versions("O-n0").at(0).full_path, "/5/moved.txt");
  EXPECT_EQ(stored_versions("O-link").at(0).link_target, "../x y/\xe2\x82\xac %41 :colon \r");
  EXPECT_EQ(stored_versions("O-a.txt").at(0).custom_props.at("pct"), "100%");
}

}  // namespace
