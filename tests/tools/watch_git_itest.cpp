// iiface watch of a directory in which git works as a user would run it: a clone of a local
// repository with history, a checkout of a commit far back and of the tip again, and a garbage
// collection; then an editor's two ways of saving a file, a directory tree moved and one removed.
// Afterwards the index, as the library lists it, must hold every path of the tree once, with its
// kind and size, and nothing else: right after the watch, and after 'iiface index' of the directory
// (which reconciles the index with the tree and then has nothing to remove).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "iiface_runner.h"
#include "index_vs_tree.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

namespace fs = std::filesystem;

constexpr int kCommits = 60;
constexpr const char* kFarBack = "HEAD~50";

std::string lines(const std::string& text, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += text + " " + std::to_string(i) + "\n";
  return out;
}

void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

class GitWatched : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = tmp_.path() + "/src";
    tree_ = tmp_.path() + "/tree";
    data_ = tmp_.path() + "/data";
    ASSERT_EQ(mkdir(tree_.c_str(), 0755), 0);
    try {
      if (run_program(scratch(), {"git", "--version"}).exit_code != 0) GTEST_SKIP() << "git does not run here";
    } catch (const std::exception& e) {
      GTEST_SKIP() << "git is not installed: " << e.what();
    }
    // Only what the test says configures git: no system or user settings, no background upkeep.
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
    setenv("GIT_AUTHOR_NAME", "iiface test", 1);
    setenv("GIT_AUTHOR_EMAIL", "test@iiface.invalid", 1);
    setenv("GIT_COMMITTER_NAME", "iiface test", 1);
    setenv("GIT_COMMITTER_EMAIL", "test@iiface.invalid", 1);
  }

  std::string scratch() { return tmp_.path() + "/run" + std::to_string(runs_++); }

  // Runs git with args; false (and the failure reported) when it fails.
  bool git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git", "-c", "gc.auto=0", "-c", "maintenance.auto=false"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(scratch(), argv);
    if (r.exit_code != 0) ADD_FAILURE() << "git " << args[0] << " exited with " << r.exit_code << ": " << r.err;
    return r.exit_code == 0;
  }
  bool program(const std::vector<std::string>& argv) {
    RunResult r = run_program(scratch(), argv);
    if (r.exit_code != 0) ADD_FAILURE() << argv[0] << " exited with " << r.exit_code << ": " << r.err;
    return r.exit_code == 0;
  }
  RunResult iiface(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--data", data_};
    all.insert(all.end(), args.begin(), args.end());
    return run_iiface(scratch(), all);
  }

  // The regular files of the source's work tree (not its .git), in name order.
  std::vector<std::string> source_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(src_)) {
      std::string p = e.path().string();
      if (p.find("/.git") == std::string::npos && e.is_regular_file() && !e.is_symlink()) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> source_dirs() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(src_)) {
      std::string p = e.path().string();
      if (p.find("/.git") == std::string::npos && e.is_directory() && !e.is_symlink()) out.push_back(p);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Commit i of the history: each adds a file and grows README.md; others also change, rename and
  // delete files, rename and delete directories, and add, change and remove a link and an
  // executable bit.
  void change_source(int i) {
    std::string n = std::to_string(i);
    write_file(src_ + "/README.md", lines("readme line", i + 1));
    std::string dir = src_ + "/d" + std::to_string(i % 5) + "/s" + std::to_string(i % 3);
    fs::create_directories(dir);
    write_file(dir + "/f" + n + ".txt", lines("file " + n, 1 + i * 7 % 40));
    std::vector<std::string> files = source_files();
    if (i % 4 == 3) std::ofstream(files[i % files.size()], std::ios::app) << "changed in " << n << "\n";
    files = source_files();
    if (i % 3 == 2) fs::rename(files[i * 5 % files.size()], dir + "/moved" + n + ".txt");
    files = source_files();
    if (i % 5 == 4 && files.size() > 3) fs::remove(files[i * 3 % files.size()]);
    std::vector<std::string> dirs = source_dirs();
    if (i % 7 == 6) fs::rename(dirs[i % dirs.size()], dirs[i % dirs.size()] + "-r" + n);
    dirs = source_dirs();
    if (i % 11 == 10 && dirs.size() > 4) fs::remove_all(dirs[i * 3 % dirs.size()]);
    if (i == 8) fs::create_symlink("README.md", src_ + "/readme-link");
    if (i == 30) {
      fs::remove(src_ + "/readme-link");
      fs::create_symlink("d0", src_ + "/readme-link");
    }
    if (i == 12) write_file(src_ + "/tool.sh", "#!/bin/sh\necho tool\n");
    if (i == 12 || i == 45) chmod((src_ + "/tool.sh").c_str(), i == 12 ? 0755 : 0644);
  }

  void make_source_repo() {
    ASSERT_TRUE(git({"init", "-q", "-b", "main", src_}));
    for (int i = 0; i < kCommits; ++i) {
      ASSERT_NO_THROW(change_source(i)) << "commit " << i;
      ASSERT_TRUE(git({"-C", src_, "add", "-A"}));
      ASSERT_TRUE(git({"-C", src_, "commit", "-q", "-m", "change " + std::to_string(i)}));
    }
  }

  // Waits until the watch has handled every event before now: it handles them in order, so once a
  // marker made now has been recorded, and its removal too, so has everything before it.
  bool settle(LiveIiface& watch) {
    std::string marker = "/.settled-" + std::to_string(++settles_);
    write_file(tree_ + marker, "");
    if (!watch.wait_for("add " + marker + "\n", 300)) return false;
    unlink((tree_ + marker).c_str());
    return watch.wait_for("delete " + marker + "\n", 300);
  }

  // What the index holds, through the library: one recursive listing of the share.
  std::multimap<std::string, Json> listing() {
    RunResult ls = iiface({"ls", "/", "--recursive", "--json"});
    EXPECT_EQ(ls.exit_code, 0) << ls.err;
    return ls.exit_code == 0 ? listed_by_path(Json::parse(ls.out)) : std::multimap<std::string, Json>();
  }

  TempDir tmp_;
  std::string src_, tree_, data_;
  int runs_ = 0, settles_ = 0;
};

// An editor that writes a new file and renames it over the original.
void save_by_rename(const std::string& path, const std::string& text) {
  write_file(path + ".tmp-save", text);
  ASSERT_EQ(rename((path + ".tmp-save").c_str(), path.c_str()), 0) << path;
}

// An editor that keeps the original as a backup (renamed to name~) and writes a new file.
void save_with_backup(const std::string& path, const std::string& text) {
  ASSERT_EQ(rename(path.c_str(), (path + "~").c_str()), 0) << path;
  write_file(path, text);
}

std::string tail(const std::string& text) { return text.substr(text.size() > 3000 ? text.size() - 3000 : 0); }

bool listed_below(const std::multimap<std::string, Json>& listed, const std::string& dir) {
  for (const auto& kv : listed)
    if (kv.first == dir || kv.first.compare(0, dir.size() + 1, dir + "/") == 0) return true;
  return false;
}

TEST_F(GitWatched, index_equals_the_tree_after_clone_checkouts_gc_saves_moves_and_removals) {
  ASSERT_NO_FATAL_FAILURE(make_source_repo());

  LiveIiface watch(tmp_.path() + "/watch", {"--data", data_, "watch", tree_, "--flush-seconds", "1"});
  ASSERT_TRUE(watch.wait_for("watching ")) << watch.err();
  const std::string repo = tree_ + "/repo";
  ASSERT_TRUE(git({"clone", "-q", src_, repo}));
  ASSERT_TRUE(git({"-C", repo, "checkout", "-q", kFarBack}));
  ASSERT_TRUE(git({"-C", repo, "checkout", "-q", "main"}));
  ASSERT_TRUE(git({"-C", repo, "gc", "-q"}));

  // The trees to move and to remove, and the file to save with a backup: the tip's first top
  // directories and the first file of the third.
  std::vector<std::string> tops;
  for (const auto& e : fs::directory_iterator(repo))
    if (e.is_directory() && e.path().filename().string()[0] == 'd') tops.push_back(e.path().filename().string());
  std::sort(tops.begin(), tops.end());
  ASSERT_GE(tops.size(), 3u);
  std::string backed_up;
  for (const auto& e : fs::recursive_directory_iterator(repo + "/" + tops[2]))
    if (e.is_regular_file() && (backed_up.empty() || e.path().string() < backed_up)) backed_up = e.path().string();
  ASSERT_FALSE(backed_up.empty());

  ASSERT_NO_FATAL_FAILURE(save_by_rename(repo + "/README.md", lines("saved by an editor", 3)));
  ASSERT_NO_FATAL_FAILURE(save_with_backup(backed_up, lines("saved with a backup", 5)));
  ASSERT_TRUE(program({"mv", repo + "/" + tops[0], repo + "/" + tops[0] + "-moved"}));
  ASSERT_TRUE(program({"rm", "-r", repo + "/" + tops[1]}));
  ASSERT_TRUE(settle(watch)) << tail(watch.out()) << watch.err();
  ASSERT_EQ(watch.stop(), 0) << watch.err();
  ASSERT_NE(watch.out().find("Stopped."), std::string::npos) << watch.err();

  std::map<std::string, DiskEntry> tree = scan_tree(tree_);
  ASSERT_GT(tree.size(), 100u);
  std::multimap<std::string, Json> watched = listing();
  EXPECT_FALSE(listed_below(watched, "/repo/" + tops[0]));
  EXPECT_FALSE(listed_below(watched, "/repo/" + tops[1]));
  EXPECT_TRUE(listed_below(watched, "/repo/" + tops[0] + "-moved"));
  // This rests on find_by_path answering the object that came to a path last: git takes one path
  // over several times before a flush (.git/config in a clone, files a checkout wrote just before),
  // and each takeover ends the object that the lookup answers.
  Differences after_watch = compare_index(watched, tree, false);
  EXPECT_TRUE(after_watch.none()) << describe(after_watch);

  // A recording of a share that has an index reconciles the two.
  RunResult idx = iiface({"index", tree_, "--json", "--no-progress"});
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  Json summary = Json::parse(idx.out);
  EXPECT_EQ(summary["reconciled"].text, "true") << idx.out;
  EXPECT_EQ(summary["recorded"].num() + summary["unchanged"].num(), static_cast<long long>(tree.size())) << idx.out;
  // Every object beyond one per path of the tree had to go (more where a path held another object).
  EXPECT_GE(summary["removed"].num(), surplus_objects(watched, tree)) << idx.out;
  if (after_watch.none()) {
    EXPECT_EQ(summary["removed"].num(), 0) << idx.out;
  }
  Differences after_index = compare_index(listing(), scan_tree(tree_), true);
  EXPECT_TRUE(after_index.none()) << describe(after_index);
}

}  // namespace
}  // namespace iiface_test
