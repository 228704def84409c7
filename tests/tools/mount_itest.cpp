// iiface mount: real programs (tar, cp -a, mv, rm -r, an editor's save, ln, many writers at once)
// work through the mount, and after each the index, as another process lists it through the library,
// equals the tree under SOURCE: every entry with its kind, size, mode, owner and link target, and
// nothing else. The past view at a moment between two steps equals the tree as it was then. A
// library that refuses changes makes the operations fail with EIO and leaves SOURCE as it was. The
// checks before mounting each end with their own message and exit code. A tree deeper than the
// longest path the kernel takes at once is served and recorded as any other.
//
// Mounting needs /dev/fuse (and fusermount3 to unmount): without them the tests are skipped, saying so.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "http_client.h"
#include "iiface_runner.h"
#include "index_vs_tree.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

bool program_on_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Why mounting cannot be tested here, or "" when it can.
std::string fuse_missing() {
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is missing or not usable: " + std::string(strerror(errno));
  if (!program_on_path("fusermount3")) return "fusermount3 (Debian package fuse3) is not installed";
  return "";
}

// A directory of any depth, opened one name at a time from top: -1 when it cannot be.
int open_name_by_name(const std::string& top, const std::string& below) {
  int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::stringstream names(below);
  std::string name;
  while (fd >= 0 && std::getline(names, name, '/')) {
    if (name.empty()) continue;
    const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
  }
  return fd;
}

// The names in the directory open as dir_fd, sorted.
std::vector<std::string> names_at(int dir_fd) {
  std::vector<std::string> out;
  DIR* d = fdopendir(openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return out;
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

class Mounted : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = fuse_missing();
    if (!why.empty()) GTEST_SKIP() << "FUSE is not available: " << why;
    src_ = tmp_.path() + "/src";
    mp_ = tmp_.path() + "/mnt";
    data_ = tmp_.path() + "/data";
    ASSERT_EQ(mkdir(src_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(mp_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src_ + "/before").c_str(), 0750), 0);
    std::ofstream(src_ + "/before/kept.txt") << "there before the mount\n";
  }
  void TearDown() override {
    if (mount_) {
      EXPECT_EQ(mount_->stop(), 0) << mount_->err();
      mount_.reset();
    }
    // A mount left behind by a failed test must not outlive it.
    run_program(scratch(), {"fusermount3", "-u", "-q", mp_});
  }

  std::string scratch() { return tmp_.path() + "/run" + std::to_string(runs_++); }
  RunResult iiface(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--data", data_};
    all.insert(all.end(), args.begin(), args.end());
    return run_iiface(scratch(), all);
  }
  void start_mount() {
    mount_.reset(new LiveIiface(tmp_.path() + "/mount",
                                {"--data", data_, "mount", src_, mp_, "--flush-seconds", "1"}));
    ASSERT_TRUE(mount_->wait_for("mounted ")) << mount_->out() << mount_->err();
  }
  // A shell command, run to its end; its output on failure.
  void sh(const std::string& command) {
    RunResult r = run_program(scratch(), {"sh", "-c", command});
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
  }
  Json find(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"find", path, "--json"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = iiface(args);
    EXPECT_EQ(r.exit_code, 0) << path << ": " << r.err;
    return r.exit_code == 0 ? Json::parse(r.out) : Json();
  }
  // Whether the index, as another process lists it, equals SOURCE; what differs when it does not
  // within the time the mount's one-second flushes need (bounded by time, not by tries).
  std::string index_differs_from_source() {
    Differences d;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      RunResult ls = iiface({"ls", "/", "--recursive", "--json"});
      if (ls.exit_code != 0) return "ls failed: " + ls.err;
      d = compare_index(listed_by_path(Json::parse(ls.out)), scan_tree(src_), false, true);
      if (d.none()) return "";
      poll(nullptr, 0, 200);
    } while (std::chrono::steady_clock::now() < deadline);
    return describe(d);
  }
  // What the past view at `at` shows otherwise than the tree as it was (every entry with its kind,
  // size but of directories, mode, owner and link target); "" when they agree.
  std::string past_differs(const std::string& at, const std::map<std::string, DiskEntry>& then) {
    std::map<std::string, DiskEntry> past = scan_tree(mp_ + "/.at/" + at);
    std::string out;
    for (const auto& kv : then) {
      auto it = past.find(kv.first);
      if (it == past.end()) {
        out += "missing " + kv.first + "\n";
        continue;
      }
      const DiskEntry &a = it->second, &b = kv.second;
      bool size_counts = b.kind != "dir";
      if (a.kind != b.kind || (size_counts && a.size != b.size) || a.mode != b.mode || a.uid != b.uid ||
          a.gid != b.gid || a.target != b.target)
        out += "differs " + kv.first + ": " + a.kind + " " + std::to_string(a.size) + " mode " +
               std::to_string(a.mode) + " target " + a.target + "\n";
    }
    for (const auto& kv : past)
      if (!then.count(kv.first)) out += "extra " + kv.first + "\n";
    return out;
  }
  // What the index lists in dir, an entry a line ("name kind", then a file's size, a link's target),
  // sorted; once it is want, or when the time the mount's flushes need has passed.
  std::vector<std::string> listing_once(const std::string& dir, const std::vector<std::string>& want) {
    std::vector<std::string> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      RunResult ls = iiface({"ls", dir, "--json"});
      got = {"ls failed: " + ls.err};
      if (ls.exit_code == 0) got = lines_of(Json::parse(ls.out));
      if (got == want) break;
      poll(nullptr, 0, 200);
    } while (std::chrono::steady_clock::now() < deadline);
    return got;
  }
  static std::vector<std::string> lines_of(const Json& listing) {
    std::vector<std::string> out;
    for (const Json& item : listing.items) {
      std::string line = item["path"].text.substr(item["path"].text.rfind('/') + 1) + " " + item["kind"].text;
      if (item["kind"].text == "file") line += " " + item["size"].text;
      if (item["kind"].text == "symlink") line += " " + item["link_target"].text;
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  void control(const std::string& what) {
    http_client::Reply r = post_server_control(data_, what);
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
  }

  TempDir tmp_;
  std::string src_, mp_, data_;
  std::unique_ptr<LiveIiface> mount_;
  int runs_ = 0;
};

TEST_F(Mounted, real_programs_leave_the_index_equal_to_source_and_the_past_view_as_it_was) {
  start_mount();
  ASSERT_EQ(index_differs_from_source(), "") << "the tree that was there before the mount";

  // A real archive of a system directory, built now, extracted through the mount with its modes.
  const std::string archive = tmp_.path() + "/doc.tar";
  sh("tar -cf " + archive + " -C /usr/share doc");
  sh("mkdir " + mp_ + "/x && tar -xpf " + archive + " -C " + mp_ + "/x");
  ASSERT_EQ(index_differs_from_source(), "") << "after tar -x";
  const std::map<std::string, DiskEntry> after_tar = scan_tree(src_);
  const std::string between = moment_before_next_second();

  // After that moment: a copy of part of the tree and a new version of one file.
  sh("cp -a " + mp_ + "/x/doc/dash " + mp_ + "/copy && printf appended >> " + mp_ + "/before/kept.txt");
  ASSERT_EQ(index_differs_from_source(), "") << "after cp -a";
  EXPECT_EQ(past_differs(between, after_tar), "") << "the past view between tar and cp -a";
  // In the past, a file whose version is still the current one reads its data; one written since
  // has no data there.
  EXPECT_EQ(read_file_text(mp_ + "/.at/" + between + "/x/doc/dash/copyright"),
            read_file_text(src_ + "/x/doc/dash/copyright"));
  EXPECT_LT(open((mp_ + "/.at/" + between + "/before/kept.txt").c_str(), O_RDONLY), 0);
  EXPECT_EQ(errno, ENODATA);

  // mv of directories keeps their objects; rm -r ends them with everything below.
  const std::string copy_guid = find("/copy")["object_guid"].text;
  sh("mv " + mp_ + "/copy " + mp_ + "/moved && mv " + mp_ + "/x/doc/bash " + mp_ + "/moved/bash-docs");
  ASSERT_EQ(index_differs_from_source(), "") << "after mv";
  EXPECT_EQ(find("/moved")["object_guid"].text, copy_guid);
  sh("rm -r " + mp_ + "/moved " + mp_ + "/x/doc/apt");
  ASSERT_EQ(index_differs_from_source(), "") << "after rm -r";

  // fusermount3 -u ends the mount as a signal does: flushed, summed up, exit 0.
  sh("fusermount3 -u " + mp_);
  EXPECT_EQ(mount_->wait(), 0) << mount_->err();
  EXPECT_NE(mount_->out().find("Unmounted. Recorded "), std::string::npos) << mount_->out();
  mount_.reset();
  ASSERT_EQ(index_differs_from_source(), "") << "after the unmount";
}

TEST_F(Mounted, saves_links_renames_and_many_writers) {
  start_mount();
  // An editor's save: a temporary file written and synced, then renamed onto the original.
  sh("cd " + mp_ + " && printf old > doc.txt && printf 'new text' > .doc.txt.swp && sync .doc.txt.swp && "
     "mv .doc.txt.swp doc.txt");
  ASSERT_EQ(index_differs_from_source(), "") << "after the save";
  EXPECT_EQ(find("/doc.txt")["size"].num(), 8);

  // Hard and symbolic links, one of them dangling, a pipe and (as root) a device.
  sh("cd " + mp_ + " && mkdir links && printf data > links/a && ln links/a links/b && ln -s a links/c && "
     "ln -s /nowhere/at/all links/d && mkfifo links/p && chmod 0604 links/a && chown 1234:5678 links/c && "
     "{ [ $(id -u) -ne 0 ] || mknod links/null c 1 3; }");
  ASSERT_EQ(index_differs_from_source(), "") << "after ln and ln -s";

  // Renames onto an existing name, without replacing one, and exchanging two.
  sh("cd " + mp_ + " && mkdir r && printf 1 > r/one && printf 22 > r/two && printf 333 > r/three");
  ASSERT_EQ(index_differs_from_source(), "") << "before the renames";
  const std::string one = find("/r/one")["object_guid"].text, two = find("/r/two")["object_guid"].text;
  ASSERT_EQ(renameat2(AT_FDCWD, (mp_ + "/r/one").c_str(), AT_FDCWD, (mp_ + "/r/two").c_str(), RENAME_EXCHANGE), 0)
      << strerror(errno);
  EXPECT_NE(renameat2(AT_FDCWD, (mp_ + "/r/one").c_str(), AT_FDCWD, (mp_ + "/r/three").c_str(), RENAME_NOREPLACE), 0);
  EXPECT_EQ(errno, EEXIST);
  ASSERT_EQ(index_differs_from_source(), "") << "after the exchange";
  EXPECT_EQ(find("/r/two")["object_guid"].text, one);
  EXPECT_EQ(find("/r/one")["object_guid"].text, two);
  ASSERT_EQ(rename((mp_ + "/r/three").c_str(), (mp_ + "/r/one").c_str()), 0) << strerror(errno);
  ASSERT_EQ(index_differs_from_source(), "") << "after the rename onto an existing name";
  EXPECT_EQ(find("/r/one")["size"].num(), 3);

  // Many processes writing at once, each its own files, some of them more than once.
  sh("cd " + mp_ + " && mkdir many && for p in 1 2 3 4 5 6 7 8; do "
     "(mkdir many/p$p && for i in $(seq 1 40); do echo $p-$i > many/p$p/f$i; echo more >> many/p$p/f$i; done; "
     "rm many/p$p/f1; mv many/p$p/f2 many/p$p/renamed) & done; wait");
  ASSERT_EQ(index_differs_from_source(), "") << "after the writers";

  EXPECT_EQ(mount_->stop(), 0) << mount_->err();
  EXPECT_NE(mount_->out().find("Unmounted."), std::string::npos) << mount_->out();
  mount_.reset();
  ASSERT_EQ(index_differs_from_source(), "") << "after the unmount";
}

// A file indexed with its extents and written through the mount has a new version without them.
TEST_F(Mounted, a_new_version_ends_the_extents_of_the_one_before) {
  std::ofstream(src_ + "/before/kept.txt") << std::string(2500, 'e');
  RunResult idx = iiface({"index", src_, "--extent-size", "1000", "--no-progress"});
  ASSERT_EQ(idx.exit_code, 0) << idx.err;
  const std::vector<std::string> extents = {"extents", find("/before/kept.txt")["object_guid"].text, "--json"};
  ASSERT_EQ(Json::parse(iiface(extents).out).items.size(), 3u);

  start_mount();
  sh("printf short > " + mp_ + "/before/kept.txt");
  EXPECT_EQ(mount_->stop(), 0) << mount_->err();
  mount_.reset();
  EXPECT_EQ(find("/before/kept.txt")["size"].num(), 5);
  RunResult now = iiface(extents);
  ASSERT_EQ(now.exit_code, 0) << now.err;
  EXPECT_EQ(Json::parse(now.out).items.size(), 0u) << now.out;
}

// Twenty directories of 250-byte names put their bottom some 5 KB below SOURCE, deeper than a path the
// kernel takes at once: there, reached through the mount one name at a time, files are made, written,
// read, renamed, linked and removed, as directories and symbolic links are, on SOURCE and in the index.
TEST_F(Mounted, a_tree_deeper_than_the_longest_path_is_served_and_recorded) {
  DeepTreeRemoval removal{tmp_.path() + "/rm", src_ + "/" + std::string(250, 'x')};
  std::string deepest;
  close(make_deep_tree(src_, 20, &deepest));
  ASSERT_GT(deepest.size(), static_cast<size_t>(PATH_MAX));
  start_mount();
  const Fd top{open(mp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  const Fd dir{open_name_by_name(mp_, deepest)};
  ASSERT_GE(dir.fd, 0) << strerror(errno);

  // A new file, written, read back and looked at.
  {
    const Fd file{openat(dir.fd, "file.txt", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
    ASSERT_GE(file.fd, 0) << strerror(errno);
    ASSERT_EQ(write(file.fd, "deep data\n", 10), 10) << strerror(errno);
  }
  char text[64] = {};
  {
    const Fd file{openat(dir.fd, "file.txt", O_RDONLY | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0) << strerror(errno);
    EXPECT_EQ(read(file.fd, text, sizeof text), 10) << strerror(errno);
  }
  EXPECT_STREQ(text, "deep data\n");
  struct stat st;
  ASSERT_EQ(fstatat(dir.fd, "file.txt", &st, AT_SYMLINK_NOFOLLOW), 0) << strerror(errno);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 10);
  ASSERT_EQ(listing_once(deepest, {"file.txt file 10"}), std::vector<std::string>{"file.txt file 10"});
  const std::string guid = find(deepest + "/file.txt")["object_guid"].text;

  // Renamed in its directory and its mode changed; a directory and a symbolic link beside it, and a
  // hard link near the root, through which the file is written (its deep name changes with it).
  ASSERT_EQ(renameat(dir.fd, "file.txt", dir.fd, "renamed.txt"), 0) << strerror(errno);
  ASSERT_EQ(fchmodat(dir.fd, "renamed.txt", 0600, 0), 0) << strerror(errno);
  ASSERT_EQ(mkdirat(dir.fd, "sub", 0755), 0) << strerror(errno);
  ASSERT_EQ(symlinkat("renamed.txt", dir.fd, "link"), 0) << strerror(errno);
  char target[64] = {};
  EXPECT_EQ(readlinkat(dir.fd, "link", target, sizeof target - 1), 11) << strerror(errno);
  EXPECT_STREQ(target, "renamed.txt");
  ASSERT_EQ(linkat(dir.fd, "renamed.txt", top.fd, "short", 0), 0) << strerror(errno);
  {
    const Fd file{openat(top.fd, "short", O_WRONLY | O_APPEND | O_CLOEXEC)};
    ASSERT_GE(file.fd, 0) << strerror(errno);
    ASSERT_EQ(write(file.fd, "more\n", 5), 5) << strerror(errno);
  }
  EXPECT_EQ(names_at(dir.fd), (std::vector<std::string>{"link", "renamed.txt", "sub"}));
  const std::vector<std::string> three = {"link symlink renamed.txt", "renamed.txt file 15", "sub dir"};
  ASSERT_EQ(listing_once(deepest, three), three);
  const Json renamed = find(deepest + "/renamed.txt");
  EXPECT_EQ(renamed["object_guid"].text, guid);
  EXPECT_EQ(renamed["mode"].num() & 07777, 0600);
  EXPECT_EQ(find("/short")["size"].num(), 15);

  // Removed again: the file stays at the bottom, on SOURCE and in the index.
  ASSERT_EQ(unlinkat(dir.fd, "link", 0), 0) << strerror(errno);
  ASSERT_EQ(unlinkat(dir.fd, "sub", AT_REMOVEDIR), 0) << strerror(errno);
  ASSERT_EQ(unlinkat(top.fd, "short", 0), 0) << strerror(errno);
  ASSERT_EQ(listing_once(deepest, {"renamed.txt file 15"}), std::vector<std::string>{"renamed.txt file 15"});
  const Fd source{open_name_by_name(src_, deepest)};
  ASSERT_GE(source.fd, 0) << strerror(errno);
  EXPECT_EQ(names_at(source.fd), std::vector<std::string>{"renamed.txt"});
  ASSERT_EQ(fstatat(source.fd, "renamed.txt", &st, AT_SYMLINK_NOFOLLOW), 0) << strerror(errno);
  EXPECT_EQ(st.st_size, 15);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The past view reads it there, its version being the current one.
  const std::string now = moment_before_next_second();
  const Fd past{open_name_by_name(mp_ + "/.at/" + now, deepest)};
  ASSERT_GE(past.fd, 0) << strerror(errno);
  const Fd then{openat(past.fd, "renamed.txt", O_RDONLY | O_CLOEXEC)};
  ASSERT_GE(then.fd, 0) << strerror(errno);
  memset(text, 0, sizeof text);
  EXPECT_EQ(read(then.fd, text, sizeof text), 15) << strerror(errno);
  EXPECT_STREQ(text, "deep data\nmore\n");
}

// The index server fails every delivery: after six failed flushes the library refuses changes, and
// every change through the mount fails with EIO with SOURCE left as it was. Once deliveries succeed
// again, changes are accepted and the index catches up with SOURCE.
TEST_F(Mounted, a_refusing_library_fails_changes_with_eio_and_leaves_source_as_it_was) {
  std::ofstream(src_ + "/before/other.txt") << "other";
  start_mount();
  ASSERT_EQ(index_differs_from_source(), "");
  control("refuse_transactions?count=100000");
  // Changes are accepted until the sixth failed flush (one a second); then mkdir fails.
  int made = 0, err = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string dir = mp_ + "/probe" + std::to_string(made);
    if (mkdir(dir.c_str(), 0755) != 0) {
      err = errno;
      break;
    }
    ++made;
    poll(nullptr, 0, 250);
  }
  ASSERT_EQ(err, EIO) << "no refusal after " << made << " changes";
  const std::map<std::string, DiskEntry> before = scan_tree(src_);
  const std::string kept_text = read_file_text(src_ + "/before/kept.txt");

  struct Case {
    const char* what;
    std::function<int()> change;
  };
  const std::string m = mp_;
  const std::vector<Case> cases = {
      {"create", [m] { return open((m + "/new.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644); }},
      {"mkdir", [m] { return mkdir((m + "/probe-dir").c_str(), 0755); }},
      {"symlink", [m] { return symlink("x", (m + "/link").c_str()); }},
      {"link", [m] { return link((m + "/before/kept.txt").c_str(), (m + "/hard").c_str()); }},
      {"unlink", [m] { return unlink((m + "/before/kept.txt").c_str()); }},
      {"rmdir", [m] { return rmdir((m + "/probe0").c_str()); }},
      {"rename", [m] { return rename((m + "/before/kept.txt").c_str(), (m + "/before/moved.txt").c_str()); }},
      {"rename onto", [m] { return rename((m + "/before/other.txt").c_str(), (m + "/before/kept.txt").c_str()); }},
      {"chmod", [m] { return chmod((m + "/before/kept.txt").c_str(), 0600); }},
      {"truncate", [m] { return truncate((m + "/before/kept.txt").c_str(), 1); }},
      // With the kernel's writeback cache the write itself may be taken into the page cache; its
      // delivery is refused, which close reports.
      {"write", [m] {
         int fd = open((m + "/before/kept.txt").c_str(), O_WRONLY);
         if (fd < 0) return -1;
         if (pwrite(fd, "XX", 2, 0) != 2) {
           int e = errno;
           close(fd);
           errno = e;
           return -1;
         }
         return close(fd);
       }},
  };
  for (const Case& c : cases) {
    errno = 0;
    int r = c.change();
    EXPECT_LT(r, 0) << c.what << " succeeded";
    EXPECT_EQ(errno, EIO) << c.what << ": " << strerror(errno);
    if (r >= 0 && std::string(c.what) == "create") close(r);
  }
  std::map<std::string, DiskEntry> after = scan_tree(src_);
  EXPECT_EQ(after.size(), before.size());
  for (const auto& kv : before) {
    auto it = after.find(kv.first);
    ASSERT_NE(it, after.end()) << kv.first << " is gone";
    EXPECT_EQ(it->second.mode, kv.second.mode) << kv.first;
    EXPECT_EQ(it->second.size, kv.second.size) << kv.first;
  }
  EXPECT_EQ(read_file_text(src_ + "/before/kept.txt"), kept_text);

  control("reset");
  // Deliveries succeed again: once the pending generation is through, changes are accepted.
  const auto again = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (mkdir((mp_ + "/after").c_str(), 0755) != 0 && std::chrono::steady_clock::now() < again)
    poll(nullptr, 0, 250);
  struct stat st;
  ASSERT_EQ(stat((src_ + "/after").c_str(), &st), 0) << "changes are still refused";
  ASSERT_EQ(index_differs_from_source(), "");
}

// The checks before a mount, each with its message and exit code; nothing is mounted.
TEST_F(Mounted, refuses_mount_points_it_cannot_use) {
  const std::string t = tmp_.path();
  ASSERT_EQ(mkdir((t + "/full").c_str(), 0755), 0);
  std::ofstream(t + "/full/x") << "x";
  ASSERT_EQ(mkdir((src_ + "/inner").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((src_ + "/.at").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((t + "/other").c_str(), 0755), 0);
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{"mount", src_, t + "/full"}, 4, "is not empty"},
      {{"mount", t, src_ + "/inner"}, 2, "lies inside SOURCE"},
      {{"mount", src_ + "/inner", src_}, 2, "lies inside the mount point"},
      {{"mount", src_, t + "/missing"}, 2, "mount point"},
      {{"mount", src_, t + "/other"}, 2, "--past-dir"},
      {{"mount", src_, t + "/other", "--past-dir", "a/b"}, 2, "a single folder name"},
  };
  for (const Case& c : cases) {
    RunResult r = iiface(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args[2] << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A mount point in use: the second mount of one place is refused as busy.
  ASSERT_EQ(rmdir((src_ + "/.at").c_str()), 0);
  start_mount();
  RunResult twice = iiface({"mount", src_ + "/inner", mp_, "--plain"});
  EXPECT_EQ(twice.exit_code, 4) << twice.err;
  EXPECT_NE(twice.err.find("is busy"), std::string::npos) << twice.err;
}

// Without /dev/fuse (a mount namespace whose /dev is an empty tmpfs) the mount says so and exits 5.
TEST_F(Mounted, a_machine_without_dev_fuse_is_told_so) {
  if (!program_on_path("unshare")) GTEST_SKIP() << "unshare (util-linux) is not installed";
  RunResult probe = run_program(scratch(), {"unshare", "-m", "sh", "-c", "mount -t tmpfs none /dev"});
  if (probe.exit_code != 0) GTEST_SKIP() << "no mount namespace can be made here: " << probe.err;
  RunResult r = run_program(scratch(), {"unshare", "-m", "sh", "-c",
                                        "mount -t tmpfs none /dev && exec " + std::string(IIFACE_BINARY) +
                                            " --data " + data_ + " mount " + src_ + " " + mp_});
  EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
  EXPECT_NE(r.err.find("/dev/fuse"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("FUSE is not available"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace iiface_test
