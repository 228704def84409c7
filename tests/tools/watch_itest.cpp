// iiface watch records creates, writes, renames within and across directories, a directory move
// and deletes as they happen; after a clean stop, find and ls show the new state and find --at a
// moment before a change shows the old one. A path taken over by another object ends the one the
// index held there; an overflow of the kernel's event queue is followed by a reconcile of the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <climits>

#include "iiface_runner.h"
#include "index_vs_tree.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

class Watched : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = tmp_.path() + "/tree";
    data_ = tmp_.path() + "/data";
    for (const char* d : {"", "/a", "/b", "/d", "/d/sub"}) ASSERT_EQ(mkdir((tree_ + d).c_str(), 0755), 0);
    write("/a/f1", "one\n");
    write("/a/f2", "two\n");
    write("/d/sub/x", "x\n");
    write("/d/sub/y", "y\n");
  }

  void write(const std::string& rel, const std::string& text, bool append = false) {
    std::ofstream(tree_ + rel, append ? std::ios::app : std::ios::trunc) << text;
  }
  void move(const std::string& from, const std::string& to) {
    ASSERT_EQ(rename((tree_ + from).c_str(), (tree_ + to).c_str()), 0) << from;
  }

  RunResult iiface(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--data", data_};
    all.insert(all.end(), args.begin(), args.end());
    return run_iiface(tmp_.path() + "/run" + std::to_string(runs_++), all);
  }
  Json find(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"find", path, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = iiface(args);
    EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
  std::vector<std::string> names_in(const std::string& dir) {
    RunResult r = iiface({"ls", dir, "--json"});
    EXPECT_EQ(r.exit_code, 0) << dir << ": " << r.err;
    std::vector<std::string> out;
    if (r.exit_code == 0)
      for (const Json& item : Json::parse(r.out).items) out.push_back(item["path"].text);
    return out;
  }

  TempDir tmp_;
  std::string tree_, data_;
  int runs_ = 0;
};

TEST_F(Watched, records_every_kind_of_change_and_keeps_the_old_state) {
  RunResult idx = iiface({"index", tree_, "--no-progress"});
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  std::string f2_guid = find("/a/f2")["object_guid"].text;
  long long f1_size_before = find("/a/f1")["size"].num();

  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--flush-seconds", "1"});
  ASSERT_TRUE(watch.wait_for("watching ")) << watch.err();

  write("/a/new.txt", "hello\n");
  ASSERT_TRUE(watch.wait_for("add /a/new.txt\n")) << watch.out();
  // Another process finds it through the running watch's server once the watch has flushed (its
  // period is 1 s; a find takes milliseconds, so the wait is bounded by time, not by tries).
  RunResult seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do seen = iiface({"find", "/a/new.txt", "--json"});
  while (seen.exit_code != 0 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(seen.exit_code, 0) << seen.err;
  EXPECT_EQ(Json::parse(seen.out)["size"].num(), 6);
  EXPECT_NE(seen.err.find("answers come from the index server only"), std::string::npos) << seen.err;
  std::string before_write = moment_before_next_second();
  write("/a/f1", "more\n", true);
  ASSERT_TRUE(watch.wait_for("version /a/f1\n")) << watch.out();
  move("/a/f2", "/a/f2-renamed");
  ASSERT_TRUE(watch.wait_for("rename /a/f2 -> /a/f2-renamed\n")) << watch.out();
  move("/a/new.txt", "/b/new.txt");
  ASSERT_TRUE(watch.wait_for("rename /a/new.txt -> /b/new.txt\n")) << watch.out();
  move("/d/sub", "/b/sub");
  ASSERT_TRUE(watch.wait_for("rename /d/sub -> /b/sub\n")) << watch.out();
  ASSERT_EQ(unlink((tree_ + "/b/sub/x").c_str()), 0);
  ASSERT_TRUE(watch.wait_for("delete /b/sub/x\n")) << watch.out();
  ASSERT_EQ(mkdir((tree_ + "/c").c_str(), 0755), 0);
  write("/c/z", "z\n");
  ASSERT_TRUE(watch.wait_for("add /c/z\n")) << watch.out();
  ASSERT_EQ(chmod((tree_ + "/b/new.txt").c_str(), 0600), 0);
  ASSERT_TRUE(watch.wait_for("update /b/new.txt\n")) << watch.out();
  EXPECT_EQ(watch.stop(), 0) << watch.err();
  EXPECT_NE(watch.out().find("Stopped."), std::string::npos) << watch.out();

  EXPECT_EQ(names_in("/a"), (std::vector<std::string>{"/a/f1", "/a/f2-renamed"}));
  EXPECT_EQ(names_in("/b"), (std::vector<std::string>{"/b/new.txt", "/b/sub"}));
  EXPECT_EQ(names_in("/b/sub"), (std::vector<std::string>{"/b/sub/y"}));
  EXPECT_EQ(names_in("/d"), std::vector<std::string>{});
  EXPECT_EQ(names_in("/c"), (std::vector<std::string>{"/c/z"}));
  EXPECT_EQ(find("/a/f2-renamed")["object_guid"].text, f2_guid);  // a rename keeps the object
  EXPECT_EQ(find("/b/new.txt")["mode"].num(), S_IFREG | 0600);
  EXPECT_EQ(iiface({"find", "/d/sub/y"}).exit_code, 3);
  EXPECT_EQ(iiface({"find", "/b/sub/x"}).exit_code, 3);

  EXPECT_EQ(find("/a/f1")["size"].num(), f1_size_before + 5);
  EXPECT_EQ(find("/a/f1", {"--at", before_write})["size"].num(), f1_size_before);
}

// A file indexed with its extents and written under the watch has a new version without extents:
// the old ones no longer answer for it, and a moment before still lists them.
TEST_F(Watched, a_new_version_ends_the_extents_of_the_one_before) {
  write("/a/f1", std::string(2500, 'e'));
  RunResult idx = iiface({"index", tree_, "--extent-size", "1000", "--no-progress"});
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  const std::string guid = find("/a/f1")["object_guid"].text;
  auto extent_count = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"extents", guid, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = iiface(args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.exit_code == 0 ? Json::parse(r.out).items.size() : size_t{0};
  };
  ASSERT_EQ(extent_count({}), 3u);

  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--flush-seconds", "1"});
  ASSERT_TRUE(watch.wait_for("watching ")) << watch.err();
  const std::string before_write = moment_before_next_second();
  write("/a/f1", "short\n");
  ASSERT_TRUE(watch.wait_for("version /a/f1\n")) << watch.out();
  EXPECT_EQ(watch.stop(), 0) << watch.err();

  EXPECT_EQ(extent_count({}), 0u);
  EXPECT_EQ(extent_count({"--at", before_write}), 3u);
}

// Names that arrive through the watch hold any byte but NUL and '/': each is recorded, renamed and
// deleted as it comes, and listed and found as it is afterwards.
TEST_F(Watched, names_of_every_byte_are_recorded_as_they_come) {
  ASSERT_EQ(iiface({"index", tree_, "--no-progress"}).exit_code, 0);
  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--flush-seconds", "1"});
  ASSERT_TRUE(watch.wait_for("watching ")) << watch.err();

  const std::string dir = "/w|<\n>:%";
  ASSERT_EQ(mkdir((tree_ + dir).c_str(), 0755), 0);
  ASSERT_TRUE(watch.wait_for("add " + dir + "\n")) << watch.out();
  const std::vector<std::string> names = {"a|b", "<ADD>", "|<ERP>x", "a\nb", "a\rb", "\x01\x7f", "bad\xff", "%7C"};
  for (const std::string& n : names) {
    write(dir + "/" + n, n);
    ASSERT_TRUE(watch.wait_for("add " + dir + "/" + n + "\n")) << watch.out();
  }
  move(dir + "/a|b", dir + "/b>a\n");
  ASSERT_TRUE(watch.wait_for("rename " + dir + "/a|b -> " + dir + "/b>a\n\n")) << watch.out();
  ASSERT_EQ(unlink((tree_ + dir + "/<ADD>").c_str()), 0);
  ASSERT_TRUE(watch.wait_for("delete " + dir + "/<ADD>\n")) << watch.out();
  EXPECT_EQ(watch.stop(), 0) << watch.err();
  EXPECT_EQ(watch.out().find("Skipped"), std::string::npos) << watch.out();

  RunResult ls = iiface({"ls", "/", "-R", "--json"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  Differences d = compare_index(listed_by_path(Json::parse(ls.out)), scan_tree(tree_), false);
  EXPECT_TRUE(d.none()) << describe(d);
  for (const std::string& n : {std::string("b>a\n"), std::string("a\nb"), std::string("bad\xff")})
    EXPECT_EQ(find(dir + "/" + n)["path"].text, dir + "/" + n);
  EXPECT_EQ(iiface({"find", dir + "/a|b"}).exit_code, 3);
  EXPECT_EQ(iiface({"find", dir + "/<ADD>"}).exit_code, 3);
}

TEST_F(Watched, a_path_taken_over_by_another_object_ends_the_one_before) {
  ASSERT_EQ(iiface({"index", tree_, "--no-progress"}).exit_code, 0);
  std::string f1_guid = find("/a/f1")["object_guid"].text;
  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--flush-seconds", "1"});
  ASSERT_TRUE(watch.wait_for("watching ")) << watch.err();

  // An editor's save: a new file renamed over the old one. A tree moved onto an empty directory.
  write("/a/f1.new", "saved again, longer\n");
  move("/a/f1.new", "/a/f1");
  // Recorded as a rename over /a/f1, or, when the new file was gone before the watch looked at it,
  // as an add at /a/f1: the end of the object before comes first either way.
  ASSERT_TRUE(watch.wait_for("delete /a/f1\n")) << watch.out();
  ASSERT_EQ(mkdir((tree_ + "/b/sub").c_str(), 0755), 0);
  ASSERT_TRUE(watch.wait_for("add /b/sub\n")) << watch.out();
  move("/d/sub", "/b/sub");
  ASSERT_TRUE(watch.wait_for("rename /d/sub -> /b/sub\n")) << watch.out();
  EXPECT_EQ(watch.stop(), 0) << watch.err();
  EXPECT_NE(watch.out().find("Ended 2 objects"), std::string::npos) << watch.out();

  Json f1 = find("/a/f1");
  EXPECT_EQ(f1["size"].num(), 20);
  EXPECT_NE(f1["object_guid"].text, f1_guid);
  EXPECT_EQ(iiface({"find", "--guid", f1_guid}).exit_code, 3);  // the object it replaced has ended
  Differences d = compare_index(listed_by_path(Json::parse(iiface({"ls", "/", "-R", "--json"}).out)),
                                scan_tree(tree_), false);
  EXPECT_TRUE(d.none()) << describe(d);
}

// A directory deeper than the longest path the kernel takes at once is watched as any other: a file
// written at the bottom of twenty 250-byte names is recorded and listed.
TEST_F(Watched, a_directory_deeper_than_the_longest_path_is_watched) {
  DeepTreeRemoval removal{tmp_.path() + "/rm", tree_ + "/" + std::string(250, 'x')};
  std::string deepest;
  const int fd = make_deep_tree(tree_, 20, &deepest);
  ASSERT_GE(fd, 0);
  const Fd deep_dir{fd};
  ASSERT_GT(deepest.size(), static_cast<size_t>(PATH_MAX));
  ASSERT_EQ(iiface({"index", tree_, "--no-progress"}).exit_code, 0);
  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--flush-seconds", "1"});
  ASSERT_TRUE(watch.wait_for("watching ")) << watch.err();
  EXPECT_EQ(watch.err().find("warning"), std::string::npos) << watch.err();

  const int file = openat(fd, "new.txt", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "deep\n", 5), 5);
  close(file);
  ASSERT_TRUE(watch.wait_for("add " + deepest + "/new.txt\n")) << watch.err();
  EXPECT_EQ(watch.stop(), 0) << watch.err();
  EXPECT_EQ(names_in(deepest), std::vector<std::string>{deepest + "/new.txt"});
}

// The kernel queues a bounded number of events per inotify instance; a watch held still while more
// happen is told that some were lost, and reconciles the tree with the index.
TEST_F(Watched, a_queue_overflow_is_followed_by_a_reconcile) {
  long long max_events = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_events;
  if (max_events <= 0) GTEST_SKIP() << "fs.inotify.max_queued_events cannot be read";
  ASSERT_EQ(mkdir((tree_ + "/many").c_str(), 0755), 0);  // watched from the start, so its events queue
  ASSERT_EQ(iiface({"index", tree_, "--no-progress"}).exit_code, 0);
  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--flush-seconds", "1"});
  ASSERT_TRUE(watch.wait_for("watching ")) << watch.err();

  watch.suspend();
  // Each new file is two events (created, closed after writing): more than the queue holds.
  for (long long i = 0; i < max_events / 2 + 100; ++i) write("/many/n" + std::to_string(i), "n\n");
  // Changes whose events are lost: a removal, a replacement, a directory move and a new tree.
  ASSERT_EQ(unlink((tree_ + "/a/f1").c_str()), 0);
  ASSERT_EQ(unlink((tree_ + "/a/f2").c_str()), 0);
  write("/a/f2", "another object, longer\n");
  move("/d/sub", "/b/sub");
  ASSERT_EQ(mkdir((tree_ + "/c").c_str(), 0755), 0);
  write("/c/z", "z\n");
  watch.resume();

  ASSERT_TRUE(watch.wait_for("reconciled / (after an event queue overflow)\n", 300)) << watch.err();
  write("/settled", "");
  ASSERT_TRUE(watch.wait_for("add /settled\n", 300)) << watch.err();
  EXPECT_EQ(watch.stop(), 0) << watch.err();
  EXPECT_NE(watch.err().find("inotify queue overflowed"), std::string::npos) << watch.err();
  EXPECT_NE(watch.out().find("1 event overflows"), std::string::npos) << watch.out();

  Differences d = compare_index(listed_by_path(Json::parse(iiface({"ls", "/", "-R", "--json"}).out)),
                                scan_tree(tree_), false);
  EXPECT_TRUE(d.none()) << describe(d);
}

}  // namespace
}  // namespace iiface_test
