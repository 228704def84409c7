// iiface watch records creates, writes, renames within and across directories, a directory move
// and deletes as they happen; after a clean stop, find and ls show the new state and find --at a
// moment before a change shows the old one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include "iiface_runner.h"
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

// The index server keeps version times in whole seconds: a moment that lies in an earlier second
// than every later change.
std::string moment_before_next_second() {
  struct timespec t;
  clock_gettime(CLOCK_REALTIME, &t);
  std::string at = "@" + std::to_string(t.tv_sec);
  struct timespec now = t;
  while (now.tv_sec == t.tv_sec) {
    poll(nullptr, 0, 10);
    clock_gettime(CLOCK_REALTIME, &now);
  }
  return at;
}

TEST_F(Watched, records_every_kind_of_change_and_keeps_the_old_state) {
  RunResult idx = iiface({"index", tree_, "--no-progress"});
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  std::string f2_guid = find("/a/f2")["object_guid"].text;
  long long f1_size_before = find("/a/f1")["size"].num();

  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--flush-seconds", "1"});
  ASSERT_TRUE(watch.wait_for("watching ")) << watch.err();

  write("/a/new.txt", "hello\n");
  ASSERT_TRUE(watch.wait_for("add /a/new.txt\n")) << watch.out();
  // Another process finds it through the running watch's server once the watch has flushed.
  RunResult seen;
  for (int tries = 0; tries < 30 && seen.exit_code != 0; ++tries) seen = iiface({"find", "/a/new.txt", "--json"});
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

}  // namespace
}  // namespace iiface_test
