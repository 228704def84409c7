// iiface index of a generated tree of every entry type, then ls and find agree with the tree; a
// second index of a tree that changed meanwhile reconciles the index with it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <set>

#include "iiface_runner.h"
#include "index_vs_tree.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

struct Expected {
  std::string kind, link_target;
  long long mode = 0, size = 0, mtime = 0, uid = 0, gid = 0;
};

class IndexedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = tmp_.path() + "/tree";
    data_ = tmp_.path() + "/data";
    ASSERT_EQ(mkdir(tree_.c_str(), 0755), 0);
  }

  void add_dir(const std::string& rel) { ASSERT_EQ(mkdir((tree_ + rel).c_str(), 0750), 0); }
  void add_file(const std::string& rel, size_t bytes) {
    std::ofstream(tree_ + rel) << std::string(bytes, 'x');
  }

  // 8 top directories with 4 subdirectories each; every directory holds files of several sizes,
  // symbolic links, a pipe and, when the test may create them, a character and a block device; each
  // top directory also a second hard link to one file.
  void make_tree() {
    bool root = geteuid() == 0;
    for (int d = 0; d < 8; ++d) {
      std::string top = "/d" + std::to_string(d);
      add_dir(top);
      for (int s = 0; s <= 4; ++s) {
        std::string dir = s == 0 ? top : top + "/s" + std::to_string(s);
        if (s) add_dir(dir);
        for (int f = 0; f < 60; ++f) add_file(dir + "/f" + std::to_string(f), static_cast<size_t>(f * 37));
        for (int l = 0; l < 8; ++l)
          ASSERT_EQ(symlink(("f" + std::to_string(l)).c_str(), (tree_ + dir + "/l" + std::to_string(l)).c_str()), 0);
        ASSERT_EQ(mkfifo((tree_ + dir + "/pipe").c_str(), 0640), 0);
        if (s == 0) {
          ASSERT_EQ(link((tree_ + dir + "/f1").c_str(), (tree_ + dir + "/hard1").c_str()), 0);
        }
        if (root) {
          ASSERT_EQ(mknod((tree_ + dir + "/chr").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
          ASSERT_EQ(mknod((tree_ + dir + "/blk").c_str(), S_IFBLK | 0600, makedev(7, 0)), 0);
        }
      }
    }
    add_file("/top.txt", 5);
  }

  static std::string kind_of(mode_t m) {
    switch (m & S_IFMT) {
      case S_IFDIR: return "dir";
      case S_IFREG: return "file";
      case S_IFLNK: return "symlink";
      case S_IFBLK: return "blockdev";
      case S_IFCHR: return "chardev";
      case S_IFIFO: return "fifo";
      default: return "socket";
    }
  }

  // What the tree holds, by share path, read back from the disk.
  std::map<std::string, Expected> scan() {
    std::map<std::string, Expected> out;
    std::vector<std::string> todo = {"/"};
    while (!todo.empty()) {
      std::string dir = todo.back();
      todo.pop_back();
      DIR* d = opendir((tree_ + (dir == "/" ? "" : dir)).c_str());
      while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = (dir == "/" ? "" : dir) + "/" + name;
        struct stat st;
        lstat((tree_ + path).c_str(), &st);
        Expected x;
        x.kind = kind_of(st.st_mode);
        x.mode = st.st_mode;
        x.size = st.st_size;
        x.mtime = st.st_mtim.tv_sec;
        x.uid = st.st_uid;
        x.gid = st.st_gid;
        if (S_ISLNK(st.st_mode)) {
          char buf[256];
          ssize_t n = readlink((tree_ + path).c_str(), buf, sizeof buf);
          x.link_target.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        out[path] = x;
        if (S_ISDIR(st.st_mode)) todo.push_back(path);
      }
      closedir(d);
    }
    return out;
  }

  RunResult iiface(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--data", data_};
    all.insert(all.end(), args.begin(), args.end());
    return run_iiface(tmp_.path() + "/run" + std::to_string(runs_++), all);
  }

  void expect_matches(const Json& item, const Expected& x, const std::string& path) {
    EXPECT_EQ(item["kind"].text, x.kind) << path;
    EXPECT_EQ(item["mode"].num(), x.mode) << path;
    EXPECT_EQ(item["size"].num(), x.size) << path;
    EXPECT_EQ(item["mtime"].num(), x.mtime) << path;
    EXPECT_EQ(item["uid"].num(), x.uid) << path;
    EXPECT_EQ(item["gid"].num(), x.gid) << path;
    EXPECT_EQ(item["link_target"].text, x.link_target) << path;
    EXPECT_FALSE(item["object_guid"].text.empty()) << path;
    EXPECT_FALSE(item["version_guid"].text.empty()) << path;
  }

  TempDir tmp_;
  std::string tree_, data_;
  int runs_ = 0;
};

TEST_F(IndexedTree, ls_and_find_agree_with_the_tree) {
  make_tree();
  std::map<std::string, Expected> expected = scan();
  ASSERT_GT(expected.size(), 2500u);

  RunResult idx = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  Json summary = Json::parse(idx.out);
  EXPECT_EQ(static_cast<size_t>(summary["recorded"].num()), expected.size());
  EXPECT_EQ(summary["skipped"].num(), 0);

  // One recursive listing of the share holds every entry of the tree exactly once, as it is.
  RunResult ls = iiface({"ls", "/", "--recursive", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::map<std::string, std::string> guid_of;  // path -> object GUID, as ls reported it
  for (const Json& item : Json::parse(ls.out).items) {
    const std::string path = item["path"].text;
    ASSERT_TRUE(expected.count(path)) << "ls lists " << path << ", which the tree does not hold";
    EXPECT_TRUE(guid_of.emplace(path, item["object_guid"].text).second) << path << " listed twice";
    expect_matches(item, expected[path], path);
  }
  EXPECT_EQ(guid_of.size(), expected.size());

  // Finds by the path on disk and by object GUID, over a sample of every kind.
  std::vector<std::string> by_path = {"find", "--json"}, by_guid = {"find", "--json"};
  std::vector<std::string> sample;
  int n = 0;
  for (const auto& kv : expected) {
    if (n++ % 41 != 0) continue;
    sample.push_back(kv.first);
    by_path.push_back(tree_ + kv.first);
    by_guid.push_back("--guid");
    by_guid.push_back(guid_of[kv.first]);
  }
  for (const auto& args : {by_path, by_guid}) {
    RunResult found = iiface(args);
    ASSERT_EQ(found.exit_code, 0) << found.err;
    std::istringstream lines(found.out);
    std::string line;
    for (const std::string& path : sample) {
      ASSERT_TRUE(std::getline(lines, line)) << "no answer for " << path;
      Json p = Json::parse(line);
      EXPECT_EQ(p["path"].text, path);
      expect_matches(p, expected[path], path);
    }
  }

  // Recording the same tree again keeps every object GUID and adds no entry.
  ASSERT_EQ(iiface({"index", tree_, "--json", "--no-progress"}).exit_code, 0);
  RunResult again = iiface({"ls", "/d3/s2", "--json"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Json items = Json::parse(again.out);
  EXPECT_EQ(items.items.size(), 60u + 8 + 1 + (geteuid() == 0 ? 2 : 0));
  for (const Json& item : items.items) EXPECT_EQ(item["object_guid"].text, guid_of[item["path"].text]);

  // With extents: a file of 2183 bytes in extents of 1000 bytes has three; its version keeps its time.
  const long long vtime = Json::parse(iiface({"find", "/d2/s1/f59", "--json"}).out)["vtime"].num();
  ASSERT_EQ(iiface({"index", tree_, "--extent-size", "1000", "--no-progress"}).exit_code, 0);
  ASSERT_EQ(expected["/d2/s1/f59"].size, 2183);
  RunResult ext = iiface({"extents", guid_of["/d2/s1/f59"], "--json"});
  ASSERT_EQ(ext.exit_code, 0) << ext.err;
  Json extents = Json::parse(ext.out);
  ASSERT_EQ(extents.items.size(), 3u) << ext.out;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(extents.items[i]["kind"].text, "extent");
    EXPECT_EQ(extents.items[i]["extent_number"].num(), static_cast<long long>(i));
    EXPECT_EQ(extents.items[i]["object_guid"].text, guid_of["/d2/s1/f59"]);
  }
  Json with_extents = Json::parse(iiface({"find", "/d2/s1/f59", "--json"}).out);
  EXPECT_EQ(with_extents["extent_present"].num(), 1);
  EXPECT_EQ(with_extents["vtime"].num(), vtime);

  RunResult missing = iiface({"find", "/d3/no-such-file"});
  EXPECT_EQ(missing.exit_code, 3);
  EXPECT_NE(missing.err.find("/d3/no-such-file: not found"), std::string::npos) << missing.err;
}

// Names of a real directory hold any byte but NUL and '/': every one is recorded, listed and found
// as it is, link targets included.
TEST_F(IndexedTree, names_of_every_byte_are_recorded_as_they_are) {
  const std::vector<std::string> names = {"a|b", "a<b>c", "a:b", "<ADD>", "|<ERP>x", "*??|<DEL>|", "a\nb", "a\rb",
                                          "a\tb", "\x01\x1f\x7f", "bad\xff\xfe", "100%", "%7C", "\\\"'&",
                                          std::string(255, '|')};
  add_dir("/d|<\n>");
  for (const std::string& n : names) {
    add_file("/" + n, n.size());
    add_file("/d|<\n>/" + n, 1);
  }
  ASSERT_EQ(symlink("../a|b\n<c>:%", (tree_ + "/link|\n").c_str()), 0);
  const std::map<std::string, Expected> expected = scan();
  ASSERT_EQ(expected.size(), 2 * names.size() + 2);

  RunResult idx = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  Json summary = Json::parse(idx.out);
  EXPECT_EQ(static_cast<size_t>(summary["recorded"].num()), expected.size()) << idx.out;
  EXPECT_EQ(summary["skipped"].num(), 0) << idx.out;

  RunResult ls = iiface({"ls", "/", "--recursive", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::set<std::string> listed;
  for (const Json& item : Json::parse(ls.out).items) {
    const std::string path = item["path"].text;
    ASSERT_TRUE(expected.count(path)) << "ls lists [" << path << "], which the tree does not hold";
    EXPECT_TRUE(listed.insert(path).second) << path << " listed twice";
    expect_matches(item, expected.at(path), path);
  }
  EXPECT_EQ(listed.size(), expected.size());
  for (const auto& kv : expected) {
    RunResult found = iiface({"find", kv.first, "--json"});
    ASSERT_EQ(found.exit_code, 0) << "[" << kv.first << "]: " << found.err;
    Json p = Json::parse(found.out);
    EXPECT_EQ(p["path"].text, kv.first);
    expect_matches(p, kv.second, kv.first);
  }
}

TEST_F(IndexedTree, recording_again_reconciles_with_what_changed_meanwhile) {
  for (const char* d : {"/a", "/b", "/c", "/c/sub"}) add_dir(d);
  for (const char* f : {"/a/f1", "/a/f2", "/a/f3", "/b/g1", "/b/g2", "/c/w", "/c/sub/x", "/c/sub/y"}) add_file(f, 10);
  RunResult first = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_EQ(Json::parse(first.out)["reconciled"].text, "false") << first.out;
  std::map<std::string, std::string> guid_before;
  for (const Json& item : Json::parse(iiface({"ls", "/", "-R", "--json"}).out).items)
    guid_before[item["path"].text] = item["object_guid"].text;
  ASSERT_EQ(guid_before.size(), 12u);

  // While nothing watches: a file removed; one replaced by another (made before the first goes, so
  // it is another inode); a file replaced by a directory; a directory renamed; a tree replaced.
  ASSERT_EQ(unlink((tree_ + "/a/f1").c_str()), 0);
  add_file("/a/f2.new", 25);
  ASSERT_EQ(rename((tree_ + "/a/f2.new").c_str(), (tree_ + "/a/f2").c_str()), 0);
  add_dir("/a/f3.new");
  add_file("/a/f3.new/inner", 3);
  ASSERT_EQ(unlink((tree_ + "/a/f3").c_str()), 0);
  ASSERT_EQ(rename((tree_ + "/a/f3.new").c_str(), (tree_ + "/a/f3").c_str()), 0);
  ASSERT_EQ(rename((tree_ + "/b").c_str(), (tree_ + "/b2").c_str()), 0);
  // A file moved into a directory the reconcile reaches before the one it left, whose listing the
  // reconcile may have fetched before it recorded the file at its new place.
  ASSERT_EQ(rename((tree_ + "/b2/g2").c_str(), (tree_ + "/a/g2").c_str()), 0);
  add_dir("/c.new");
  add_file("/c.new/fresh", 7);
  ASSERT_EQ(run_program(tmp_.path() + "/rm", {"rm", "-r", tree_ + "/c"}).exit_code, 0);
  ASSERT_EQ(rename((tree_ + "/c.new").c_str(), (tree_ + "/c").c_str()), 0);

  RunResult again = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Json summary = Json::parse(again.out);
  EXPECT_EQ(summary["reconciled"].text, "true") << again.out;
  // /a/f1, the /a/f2 and /a/f3 before, and the /c tree before (c, c/w, c/sub, c/sub/x, c/sub/y).
  EXPECT_EQ(summary["removed"].num(), 8) << again.out;

  RunResult ls = iiface({"ls", "/", "-R", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::multimap<std::string, Json> listed = listed_by_path(Json::parse(ls.out));
  Differences d = compare_index(listed, scan_tree(tree_), true);
  EXPECT_TRUE(d.none()) << describe(d);
  auto guid_now = [&listed](const std::string& path) {
    auto it = listed.find(path);
    return it == listed.end() ? std::string() : it->second["object_guid"].text;
  };
  EXPECT_EQ(guid_now("/b2"), guid_before["/b"]);  // a renamed directory keeps its objects
  EXPECT_EQ(guid_now("/b2/g1"), guid_before["/b/g1"]);
  EXPECT_EQ(guid_now("/a/g2"), guid_before["/b/g2"]);
  EXPECT_EQ(guid_now("/a"), guid_before["/a"]);
  EXPECT_NE(guid_now("/a/f2"), guid_before["/a/f2"]);
  EXPECT_NE(guid_now("/c"), guid_before["/c"]);

  RunResult text = iiface({"index", tree_, "--no-progress"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("removed 0 stale entries"), std::string::npos) << text.out;
}

// A second index records what changed and nothing else: an unchanged file keeps its version and the
// time it was recorded at, so that a find of a moment between the two runs still answers it; a file
// whose mode changed is updated in place; a rewritten file gets a new version, and its first one
// answers before.
TEST_F(IndexedTree, recording_again_keeps_the_versions_of_what_did_not_change) {
  add_dir("/a");
  for (const char* f : {"/a/same", "/a/mode", "/a/data"}) add_file(f, 10);
  ASSERT_EQ(iiface({"index", tree_, "--json", "--no-progress"}).exit_code, 0);
  auto find = [this](const std::string& path, const std::string& at) {
    std::vector<std::string> args = {"find", path, "--json"};
    if (!at.empty()) args.insert(args.end(), {"--at", at});
    RunResult r = iiface(args);
    EXPECT_EQ(r.exit_code, 0) << path << " at [" << at << "]: " << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  };
  const Json same = find("/a/same", ""), data = find("/a/data", "");
  const std::string between = moment_before_next_second();
  ASSERT_EQ(chmod((tree_ + "/a/mode").c_str(), 0600), 0);
  add_file("/a/data", 25);

  RunResult again = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  Json summary = Json::parse(again.out);
  EXPECT_GE(summary["unchanged"].num(), 1) << again.out;  // /a/same (and /a, unless its listing moved its atime)
  EXPECT_GE(summary["updated"].num(), 1) << again.out;
  EXPECT_EQ(summary["removed"].num(), 0) << again.out;

  Json same_then = find("/a/same", between);
  EXPECT_EQ(same_then["version_guid"].text, same["version_guid"].text);
  EXPECT_EQ(same_then["vtime"].num(), same["vtime"].num()) << "the unchanged file was recorded again";
  EXPECT_EQ(find("/a/mode", between)["path"].text, "/a/mode");
  EXPECT_EQ(find("/a/mode", "")["mode"].num(), 0100600);
  EXPECT_EQ(find("/a/data", between)["version_guid"].text, data["version_guid"].text);
  Json data_now = find("/a/data", "");
  EXPECT_NE(data_now["version_guid"].text, data["version_guid"].text);
  EXPECT_EQ(data_now["size"].num(), 25);
}

// The extents listed for a file are those of the data it has: a version with fewer extents than
// the one before, or the same version recorded again in fewer, ends the rest; a moment before still
// lists the extents of then.
TEST_F(IndexedTree, the_extents_listed_are_those_of_the_data_the_file_has) {
  add_file("/f", 2500);
  auto index = [this](const char* extent_size) {
    RunResult r = iiface({"index", tree_, "--extent-size", extent_size, "--no-progress"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
  };
  index("1000");
  const Json file = Json::parse(iiface({"find", "/f", "--json"}).out);
  // The extents listed at a moment ("" for now): the version GUID of each, by extent number.
  auto extents = [&](const std::string& at) {
    std::vector<std::string> args = {"extents", file["object_guid"].text, "--json"};
    if (!at.empty()) args.insert(args.end(), {"--at", at});
    RunResult r = iiface(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> out;
    for (const Json& x : Json::parse(r.out).items) {
      EXPECT_EQ(x["extent_number"].num(), static_cast<long long>(out.size())) << r.out;
      out.push_back(x["version_guid"].text);
    }
    return out;
  };
  const std::vector<std::string> first = extents("");
  ASSERT_EQ(first.size(), 3u);
  const std::string before_shrink = moment_before_next_second();

  add_file("/f", 500);
  index("1000");
  const std::string version = Json::parse(iiface({"find", "/f", "--json"}).out)["version_guid"].text;
  ASSERT_NE(version, file["version_guid"].text);
  EXPECT_EQ(extents(""), std::vector<std::string>{version + "-x0"});
  EXPECT_EQ(extents(before_shrink), first);

  index("100");
  EXPECT_EQ(extents("").size(), 5u);
  index("250");
  EXPECT_EQ(extents(""), (std::vector<std::string>{version + "-x0", version + "-x1"}));
}

// A tree may lie deeper than the longest path the kernel takes at once: twenty directories of
// 250-byte names put the file at their bottom some 5 KB below the root, and it is recorded, listed
// and reconciled as any other.
TEST_F(IndexedTree, a_tree_deeper_than_the_longest_path_is_recorded_whole) {
  DeepTreeRemoval removal{tmp_.path() + "/rm", tree_ + "/" + std::string(250, 'x')};
  std::string deepest;
  const int fd = make_deep_tree(tree_, 20, &deepest);
  ASSERT_GE(fd, 0);
  const int file = openat(fd, "leaf.txt", O_WRONLY | O_CREAT, 0644);
  close(fd);
  ASSERT_GE(file, 0);
  ASSERT_EQ(write(file, "deep\n", 5), 5);
  close(file);
  deepest += "/leaf.txt";
  ASSERT_GT(deepest.size(), static_cast<size_t>(PATH_MAX));

  RunResult first = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  Json summary = Json::parse(first.out);
  EXPECT_EQ(summary["recorded"].num(), 21) << first.out;
  EXPECT_EQ(summary["unreadable"].num(), 0) << first.out;
  RunResult ls = iiface({"ls", "/", "-R", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  std::multimap<std::string, Json> listed = listed_by_path(Json::parse(ls.out));
  EXPECT_EQ(listed.size(), 21u);
  ASSERT_EQ(listed.count(deepest), 1u);
  EXPECT_EQ(listed.find(deepest)->second["size"].num(), 5);

  RunResult again = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  summary = Json::parse(again.out);
  EXPECT_EQ(summary["unreadable"].num(), 0) << again.out;
  EXPECT_EQ(summary["removed"].num(), 0) << again.out;
  EXPECT_EQ(summary["recorded"].num() + summary["unchanged"].num(), 21) << again.out;
  EXPECT_EQ(summary["recorded"].num(), summary["updated"].num()) << again.out;
}

}  // namespace
}  // namespace iiface_test
