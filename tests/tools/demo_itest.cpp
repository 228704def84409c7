// The demo runs by itself on a small tree and ends with its summary: the playground's listing now
// lacks the removed file, the listing as of before the change still has it; where FUSE is available
// the changes made through its mount are in the index at once, and elsewhere it says why it skips them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "iiface_runner.h"
#include "ref_server.h"

namespace iiface_test {
namespace {

TEST(Demo, runs_to_its_summary) {
  TempDir tmp;
  std::string tree = tmp.path() + "/tree";
  ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tree + "/docs").c_str(), 0755), 0);
  for (int i = 0; i < 20; ++i) std::ofstream(tree + "/docs/f" + std::to_string(i)) << "text " << i;
  RunResult r = run_iiface(tmp.path() + "/run", {"--data", tmp.path() + "/data", "demo", tree, "--limit", "15"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("recorded 15 entries (1 directory, 14 files)"), std::string::npos) << r.out;
  size_t now = r.out.find("7. The playground now:"), before = r.out.find("8. The playground as of");
  size_t mounted = r.out.find("9. The file server itself"), counters = r.out.find("10. Counters:");
  ASSERT_TRUE(mounted != std::string::npos && counters != std::string::npos) << r.out;
  std::string mount_step = r.out.substr(mounted, counters - mounted);
  if (access("/dev/fuse", R_OK | W_OK) == 0) {
    EXPECT_NE(mount_step.find("/reports/q1.txt"), std::string::npos) << mount_step;
    EXPECT_NE(mount_step.find("/reports/latest -> q1.txt"), std::string::npos) << mount_step;
    EXPECT_EQ(mount_step.find("/reports/draft.txt"), std::string::npos) << mount_step;
    EXPECT_NE(mount_step.find("3 adds and 1 renames recorded"), std::string::npos) << mount_step;
  } else {
    EXPECT_NE(mount_step.find("(skipped: /dev/fuse"), std::string::npos) << mount_step;
  }
  ASSERT_TRUE(now != std::string::npos && before != std::string::npos && counters != std::string::npos) << r.out;
  std::string listing_now = r.out.substr(now, before - now), listing_before = r.out.substr(before, mounted - before);
  EXPECT_EQ(listing_now.find("/old.txt"), std::string::npos) << listing_now;
  EXPECT_NE(listing_now.find("/todo.txt"), std::string::npos) << listing_now;
  EXPECT_NE(listing_before.find("/old.txt"), std::string::npos) << listing_before;
  EXPECT_EQ(listing_before.find("/todo.txt"), std::string::npos) << listing_before;
  EXPECT_NE(r.out.find("\nSummary: recorded 15 entries of " + tree + " and 3 live changes"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace iiface_test
