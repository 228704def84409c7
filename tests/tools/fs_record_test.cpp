// What the tool takes for one object of the share: the GUID an entry derives stays its identity when
// it gains or loses a hard link or (through the name it was derived at) is renamed; another inode at
// the same path is another object. What a change of an entry is recorded as (a new version, an
// update, nothing), and the records of a rename and of an end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <functional>
#include <vector>

#include "fs_record.h"
#include "tree_walk.h"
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


// GUIDs begin with the inode, so that those of entries made together lie side by side in the index
// server's B-trees; a share whose index holds GUIDs of the earlier form (a hash alone, the values
// below as that form derived them) keeps its objects and their versions.
TEST_F(Identity, guids_begin_with_the_inode_and_the_earlier_form_stays_known) {
  FsEntry e;
  e.share_path = "/f";
  e.st.st_mode = S_IFREG | 0644;
  e.st.st_nlink = 1;
  e.st.st_dev = 2049;
  e.st.st_ino = 1234567;  // 0x12d687
  e.st.st_size = 42;
  e.st.st_mtim.tv_sec = 1700000001;
  e.btime_ns = 1700000000123456789LL;

  const std::string now = guids_.object_guid(e);
  EXPECT_EQ(now.substr(0, 14), "00000012-d687-");
  EXPECT_EQ(now.size(), 36u);
  EXPECT_EQ(guids_.version_guid(e, now).substr(0, 14), "00000012-d687-");
  EXPECT_TRUE(guids_.is_object(e, now));
  EXPECT_NE(GuidSpace("fedcba9876543210fedcba9876543210").object_guid(e), now);  // another share's namespace

  const std::string earlier = "40c1447d-6199-69fd-8c57-6cf247a88451";
  EXPECT_TRUE(guids_.is_object(e, earlier));
  EXPECT_EQ(guids_.version_guid(e, earlier), "e41c0fa0-ba6f-dfc5-9338-b6d6c73f2563");

  FsEntry next = e;
  next.st.st_ino = 1234568;
  EXPECT_FALSE(guids_.is_object(next, earlier));
  EXPECT_FALSE(guids_.is_object(next, now));
  EXPECT_EQ(guids_.object_guid(next).substr(0, 14), "00000012-d688-");
}

// The GUIDs the index holds were derived by earlier runs: each kind of entry derives the same values
// in both forms, or a share's objects would be ended and added again.
FsEntry golden_entry(const char* share_path, mode_t mode) {
  FsEntry e;
  e.share_path = share_path;
  e.st.st_mode = mode;
  e.st.st_nlink = 1;
  e.st.st_dev = 2049;
  e.st.st_ino = 1234567;
  e.st.st_size = 42;
  e.st.st_mtim.tv_sec = 1700000001;
  e.btime_ns = 1700000000123456789LL;
  return e;
}

TEST_F(Identity, every_kind_derives_the_guids_it_derived_before) {
  FsEntry f = golden_entry("/f", S_IFREG | 0644);
  const std::string obj = "00000012-d687-40c1-447d-6cf247a88451";
  EXPECT_EQ(guids_.object_guid(f), obj);
  EXPECT_EQ(guids_.version_guid(f, obj), "00000012-d687-579e-ea13-70aac0d37552");
  f.st.st_mtim.tv_nsec = 5;
  EXPECT_EQ(guids_.version_guid(f, obj), "00000012-d687-e445-4174-4237a7663453");

  FsEntry linked = golden_entry("/f", S_IFREG | 0644);
  linked.st.st_nlink = 2;
  EXPECT_EQ(guids_.object_guid(linked), "00000012-d687-2c19-1e1f-2f5ec2beccd2");
  EXPECT_EQ(guids_.version_guid(linked, "00000012-d687-2c19-1e1f-2f5ec2beccd2"),
            "00000012-d687-7feb-fbf7-792f0a3712f8");
  for (const char* held : {"00000012-d687-2c19-1e1f-2f5ec2beccd2", "2c191e1f-bb10-7be5-25ae-2f5ec2beccd2", obj.c_str(),
                           "40c1447d-6199-69fd-8c57-6cf247a88451"})
    EXPECT_TRUE(guids_.is_object(linked, held)) << held;
  for (const char* held : {"00000012-d687-79f5-f3c9-a2e5f56d8cc7", "79f5f3c9-f905-e60b-1323-a2e5f56d8cc7"}) {
    EXPECT_FALSE(guids_.is_object(linked, held)) << held;
    EXPECT_TRUE(guids_.is_object(linked, held, "/old")) << held;
  }

  FsEntry d = golden_entry("/d", S_IFDIR | 0755);
  d.st.st_nlink = 3;
  d.btime_ns = -1;
  EXPECT_EQ(guids_.object_guid(d), "00000012-d687-bd82-778f-7530ce8c94f2");
  EXPECT_EQ(guids_.version_guid(d, "00000012-d687-bd82-778f-7530ce8c94f2"), "00000012-d687-157e-942b-3202bf670aca");
  EXPECT_TRUE(guids_.is_object(d, "bd82778f-60df-7f2f-097b-7530ce8c94f2"));
  EXPECT_EQ(guids_.version_guid(d, "bd82778f-60df-7f2f-097b-7530ce8c94f2"), "bab7dd4b-d123-b96f-424d-7a26179f39c0");

  FsEntry l = golden_entry("/l", S_IFLNK | 0777);
  l.link_target = "f";
  l.st.st_mtim.tv_nsec = 7;
  EXPECT_EQ(guids_.version_guid(l, obj), "00000012-d687-7550-8883-bff887c5e59f");
  EXPECT_EQ(guids_.version_guid(l, "40c1447d-6199-69fd-8c57-6cf247a88451"), "c38905bd-d639-ce9b-282b-69995eba6ae4");

  FsEntry c = golden_entry("/null", S_IFCHR | 0666);
  c.st.st_rdev = makedev(1, 3);
  EXPECT_EQ(guids_.version_guid(c, obj), "00000012-d687-d08d-6181-c83a34ef3821");
  EXPECT_EQ(guids_.version_guid(c, "40c1447d-6199-69fd-8c57-6cf247a88451"), "c7713c59-ab66-c459-99e2-792f0bbcc0c8");

  FsEntry high = golden_entry("/f", S_IFREG | 0644);  // the inode's low 48 bits lead
  high.st.st_ino = 0x1234567890abcdefULL;
  high.st.st_dev = 0x10302;
  EXPECT_EQ(guids_.object_guid(high), "567890ab-cdef-b8c6-1ae1-cde391a7b88c");
  EXPECT_EQ(guids_.version_guid(high, "567890ab-cdef-b8c6-1ae1-cde391a7b88c"), "567890ab-cdef-d499-9c8b-adb74f17062a");
  FsEntry zero = golden_entry("/f", S_IFREG | 0644);
  zero.st.st_ino = 0;
  zero.st.st_dev = 0;
  zero.btime_ns = 0;
  EXPECT_EQ(guids_.object_guid(zero), "00000000-0000-3c72-724c-11ac97bcd74a");
}
TEST_F(Identity, read_entry_gives_what_lstat_gives) {
  write("/f", "four");
  ASSERT_EQ(symlink("f", (tmp_.path() + "/l").c_str()), 0);
  for (const char* path : {"/f", "/l", "/d"}) {
    struct stat st;
    ASSERT_EQ(lstat((tmp_.path() + path).c_str(), &st), 0);
    FsEntry e = entry(path);
    EXPECT_EQ(e.st.st_dev, st.st_dev) << path;
    EXPECT_EQ(e.st.st_ino, st.st_ino) << path;
    EXPECT_EQ(e.st.st_mode, st.st_mode) << path;
    EXPECT_EQ(e.st.st_nlink, st.st_nlink) << path;
    EXPECT_EQ(e.st.st_size, st.st_size) << path;
    EXPECT_EQ(e.st.st_mtim.tv_sec, st.st_mtim.tv_sec) << path;
    EXPECT_EQ(e.st.st_mtim.tv_nsec, st.st_mtim.tv_nsec) << path;
  }
  EXPECT_EQ(entry("/l").link_target, "f");
  FsEntry gone;
  EXPECT_EQ(read_entry(tmp_.path() + "/gone", "/gone", gone), ENOENT);
}

// A walk reads each entry by its name in the directory it lists: what it reads is what the entry's
// path gives.
TEST_F(Identity, an_open_directory_reads_its_entries_as_their_paths_do) {
  write("/d/b", "two");
  write("/d/a", "one");
  ASSERT_EQ(symlink("a", (tmp_.path() + "/d/l").c_str()), 0);
  OpenDir open(tmp_.path() + "/d");
  std::vector<std::string> names;
  ASSERT_EQ(open.list(names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "l"}));
  for (const std::string& name : names) {
    FsEntry at;
    ASSERT_EQ(open.read(name, tmp_.path() + "/d/" + name, "/d/" + name, at), 0) << name;
    FsEntry by_path = entry("/d/" + name);
    EXPECT_EQ(at.disk_path, by_path.disk_path) << name;
    EXPECT_EQ(at.share_path, by_path.share_path) << name;
    EXPECT_EQ(at.st.st_ino, by_path.st.st_ino) << name;
    EXPECT_EQ(at.st.st_mode, by_path.st.st_mode) << name;
    EXPECT_EQ(at.st.st_size, by_path.st.st_size) << name;
    EXPECT_EQ(at.btime_ns, by_path.btime_ns) << name;
    EXPECT_EQ(at.link_target, by_path.link_target) << name;
    EXPECT_EQ(guids_.object_guid(at), guids_.object_guid(by_path)) << name;
  }
  FsEntry e;
  EXPECT_EQ(open.read("l", tmp_.path() + "/d/l", "/d/l", e), 0);
  EXPECT_EQ(e.link_target, "a");
  EXPECT_EQ(open.read("gone", tmp_.path() + "/d/gone", "/d/gone", e), ENOENT);
  OpenDir missing(tmp_.path() + "/none");
  std::vector<std::string> none;
  EXPECT_EQ(missing.list(none), ENOENT);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(missing.read("a", tmp_.path() + "/none/a", "/none/a", e), ENOENT);
}

// Nested directories of 250-byte names, each open, removed from the bottom up by their descriptors
// when it goes (the temporary directory's removal goes by whole paths).
struct DeepTree {
  explicit DeepTree(const std::string& top) : fds{open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)} {}
  ~DeepTree() {
    for (size_t i = fds.size() - 1; i > 0; --i) {
      unlinkat(fds[i], "leaf", 0);
      close(fds[i]);
      unlinkat(fds[i - 1], name.c_str(), AT_REMOVEDIR);
    }
    close(fds[0]);
  }
  const std::string name = std::string(250, 'x');
  std::vector<int> fds;
};

// An entry for the *at() calls: a path the kernel takes at once stays as given, on the descriptor
// given; a deeper one is its directory, opened piece by piece and closed with it, and its name.
TEST_F(Identity, an_entry_of_any_depth_is_a_directory_and_a_name_in_it) {
  DeepTree tree(tmp_.path() + "/d");
  std::string below = "d";
  for (int level = 0; level < 20; ++level) {
    ASSERT_EQ(mkdirat(tree.fds.back(), tree.name.c_str(), 0755), 0);
    tree.fds.push_back(openat(tree.fds.back(), tree.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(tree.fds.back(), 0);
    below += "/" + tree.name;
  }
  close(openat(tree.fds.back(), "leaf", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  const int top = open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(top, 0);

  EntryAt shallow(top, "d");
  EXPECT_EQ(shallow.error(), 0);
  EXPECT_EQ(shallow.dir(), top);
  EXPECT_STREQ(shallow.name(), "d");

  const std::string leaf = below + "/leaf";
  ASSERT_GT(leaf.size(), static_cast<size_t>(PATH_MAX));
  int opened = -1;
  {
    EntryAt deep(top, leaf.c_str());
    ASSERT_EQ(deep.error(), 0);
    opened = deep.dir();
    EXPECT_NE(opened, top);
    EXPECT_STREQ(deep.name(), "leaf");
    struct stat at, there;
    ASSERT_EQ(fstatat(deep.dir(), deep.name(), &at, AT_SYMLINK_NOFOLLOW), 0);
    ASSERT_EQ(fstatat(tree.fds.back(), "leaf", &there, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(at.st_ino, there.st_ino);
  }
  EXPECT_EQ(fcntl(opened, F_GETFD), -1);  // closed with the entry
  const std::string gone = below + "/none/leaf";
  EntryAt missing(top, gone.c_str());
  EXPECT_EQ(missing.error(), -ENOENT);

  const int dir = open_directory_at(top, below);
  ASSERT_GE(dir, 0);
  struct stat a, b;
  ASSERT_EQ(fstat(dir, &a), 0);
  ASSERT_EQ(fstat(tree.fds.back(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  close(dir);
  close(top);
}

// A change of a recorded file, made on disk, and what it is to be recorded as.
TEST_F(Identity, a_change_is_a_new_version_an_update_or_nothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& disk)> change;
    Change expected;
  };
  const std::vector<Case> cases = {
      {"nothing", [](const std::string&) {}, Change::kNone},
      {"data written", [](const std::string& disk) { std::ofstream(disk, std::ios::app) << "more"; }, Change::kVersion},
      {"truncated", [](const std::string& disk) { ASSERT_EQ(truncate(disk.c_str(), 1), 0); }, Change::kVersion},
      {"chmod", [](const std::string& disk) { ASSERT_EQ(chmod(disk.c_str(), 0600), 0); }, Change::kUpdate},
      {"atime", [](const std::string& disk) {
         struct timespec t[2] = {{12345, 0}, {0, UTIME_OMIT}};
         ASSERT_EQ(utimensat(AT_FDCWD, disk.c_str(), t, 0), 0);
       }, Change::kUpdate},
      {"mtime", [](const std::string& disk) {
         struct timespec t[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ASSERT_EQ(utimensat(AT_FDCWD, disk.c_str(), t, 0), 0);
       }, Change::kVersion},
  };
  for (const Case& c : cases) {
    write("/f", "data");
    struct timespec old[2] = {{1000, 0}, {1000, 0}};  // a clearly earlier mtime than any change makes
    ASSERT_EQ(utimensat(AT_FDCWD, (tmp_.path() + "/f").c_str(), old, 0), 0);
    index_iface_props held = entry_props(entry("/f"), guids_, "parent-guid", 1);
    held.object_guid = "the-object-the-index-knows";
    held.version_guid = guids_.version_guid(entry("/f"), held.object_guid);
    c.change(tmp_.path() + "/f");
    index_iface_props now;
    EXPECT_EQ(change_of(entry("/f"), held, guids_, "parent-guid", 2, now), c.expected) << c.what;
    EXPECT_EQ(now.object_guid, held.object_guid) << c.what << ": the object keeps the GUID the index knows";
    EXPECT_EQ(now.vtime, 2) << c.what;
    EXPECT_EQ(now.version_guid != held.version_guid, c.expected == Change::kVersion) << c.what;
  }
}

TEST_F(Identity, a_rename_keeps_the_object_and_an_end_names_it) {
  write("/f", "data");
  index_iface_props found = entry_props(entry("/f"), guids_, "old-parent", 1);
  found.name = "f";
  found.dtime = 0;  // as a find answers "not deleted"
  index_iface_props moved = moved_props(found, "/d/g", "new-parent", 5000000000LL);
  EXPECT_EQ(moved.object_guid, found.object_guid);
  EXPECT_EQ(moved.version_guid, found.version_guid);
  EXPECT_EQ(moved.path, "/d/g");
  EXPECT_EQ(moved.parent_guid, "new-parent");
  EXPECT_TRUE(moved.name.empty());
  EXPECT_EQ(moved.vtime, 5000000000LL);
  EXPECT_EQ(moved.ctime, 5);
  EXPECT_EQ(moved.dtime, -1);
  index_iface_props ended = ended_props(found, 7000000000LL);
  EXPECT_EQ(ended.object_guid, found.object_guid);
  EXPECT_EQ(ended.version_guid, found.version_guid);
  EXPECT_EQ(ended.parent_guid, "old-parent");
  EXPECT_EQ(ended.mode, found.mode);
  EXPECT_EQ(ended.dtime, 7);
}

// The extents a file's new record leaves behind: those the index held numbered from `kept` on, each
// ended at the new record's moment under the version GUID it was recorded with; none for a record
// that held no extents, or no data.
TEST(StaleExtents, are_the_held_ones_beyond_those_kept) {
  struct Case {
    const char* what;
    int32_t present;
    int64_t size, extent_size, kept;
    std::vector<int64_t> ended;
  };
  const Case cases[] = {
      {"a shrink from three extents to one", 1, 2500, 1000, 1, {1, 2}},
      {"a new record without extents", 1, 2500, 1000, 0, {0, 1, 2}},
      {"an exact multiple", 1, 2000, 1000, 1, {1}},
      {"more kept than held", 1, 2500, 1000, 5, {}},
      {"no extents held", -1, 2500, 1000, 0, {}},
      {"an empty file", 1, 0, 1000, 0, {}},
      {"no extent size held", 1, 2500, -1, 0, {}},
  };
  for (const Case& c : cases) {
    index_iface_props held;
    held.path = "/d/f";
    held.object_guid = "obj";
    held.version_guid = "ver";
    held.extent_present = c.present;
    held.size = c.size;
    held.extent_size = c.extent_size;
    std::vector<int64_t> numbers;
    for (const index_iface_props& d : stale_extents(held, c.kept, 9000000000LL)) {
      numbers.push_back(d.extent_number);
      EXPECT_EQ(d.version_guid, extent_version_guid("ver", d.extent_number)) << c.what;
      EXPECT_EQ(d.object_guid, "obj") << c.what;
      EXPECT_EQ(d.parent_guid, "obj") << c.what;
      EXPECT_EQ(d.is_extent, 1) << c.what;
      EXPECT_EQ(d.path, "/d/f") << c.what;
      EXPECT_EQ(d.vtime, 9000000000LL) << c.what;
      EXPECT_EQ(d.dtime, 9) << c.what;
    }
    EXPECT_EQ(numbers, c.ended) << c.what;
  }
  EXPECT_EQ(extent_version_guid("ver", 2), "ver-x2");  // the form the recorded extents have
}

}  // namespace
}  // namespace iiface_tool
