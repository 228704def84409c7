// What the tool takes for one object of the share: the GUID an entry derives stays its identity when
// it gains or loses a hard link or (through the name it was derived at) is renamed; another inode at
// the same path is another object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "fs_record.h"
#include "ref_server.h"

namespace iiface_tool {
namespace {

class Identity : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(mkdir((tmp_.path() + "/d").c_str(), 0755), 0); }

  FsEntry entry(const std::string& share_path) {
    FsEntry e;
    EXPECT_EQ(read_entry(tmp_.path() + share_path, share_path, e), 0) << share_path;
    return e;
  }
  void write(const std::string& share_path, const std::string& text) {
    std::ofstream(tmp_.path() + share_path) << text;
  }
  void link_to(const std::string& from, const std::string& to) {
    ASSERT_EQ(link((tmp_.path() + from).c_str(), (tmp_.path() + to).c_str()), 0);
  }
  void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(rename((tmp_.path() + from).c_str(), (tmp_.path() + to).c_str()), 0);
  }

  iiface_test::TempDir tmp_;
  GuidSpace guids_{"0123456789abcdef0123456789abcdef"};
};

TEST_F(Identity, a_file_is_itself_whatever_its_link_count) {
  write("/f", "one\n");
  std::string single = guids_.object_guid(entry("/f"));
  EXPECT_TRUE(guids_.is_object(entry("/f"), single));
  link_to("/f", "/g");
  std::string linked = guids_.object_guid(entry("/f"));
  EXPECT_NE(linked, single);  // each name of a linked file is an item of its own
  EXPECT_TRUE(guids_.is_object(entry("/f"), single));
  EXPECT_TRUE(guids_.is_object(entry("/f"), linked));
  EXPECT_FALSE(guids_.is_object(entry("/f"), guids_.object_guid(entry("/g"))));
  ASSERT_EQ(unlink((tmp_.path() + "/g").c_str()), 0);
  EXPECT_TRUE(guids_.is_object(entry("/f"), linked));
}

TEST_F(Identity, a_renamed_linked_file_is_itself_through_its_old_name) {
  write("/f", "one\n");
  link_to("/f", "/g");
  std::string at_f = guids_.object_guid(entry("/f"));
  move("/f", "/h");
  EXPECT_FALSE(guids_.is_object(entry("/h"), at_f));
  EXPECT_TRUE(guids_.is_object(entry("/h"), at_f, "/f"));
}

TEST_F(Identity, another_inode_at_the_same_path_is_another_object) {
  write("/f", "one\n");
  std::string first = guids_.object_guid(entry("/f"));
  write("/f.new", "two\n");
  move("/f.new", "/f");
  EXPECT_FALSE(guids_.is_object(entry("/f"), first));
  EXPECT_FALSE(guids_.is_object(entry("/f"), first, "/f"));
}

TEST_F(Identity, a_directory_is_itself_by_its_guid_alone) {
  std::string d = guids_.object_guid(entry("/d"));
  move("/d", "/e");
  EXPECT_TRUE(guids_.is_object(entry("/e"), d));
  ASSERT_EQ(mkdir((tmp_.path() + "/d").c_str(), 0755), 0);
  EXPECT_FALSE(guids_.is_object(entry("/d"), d, "/e"));
}

}  // namespace
}  // namespace iiface_tool
