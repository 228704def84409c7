// The simulated power loss: what it keeps and what it drops, on a real temporary directory.
#include "power_loss.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "ref_server.h"
#include "zo_file.h"

namespace {

class PowerLossTest : public ::testing::Test {
 public:  // the table of cases below calls the helpers
  void TearDown() override { power_loss::End(); }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
  std::string read_file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Appends text to name through the host layer, syncing the file after it when sync is true.
  void append(const std::string& name, const std::string& text, bool sync) {
    CZoFile file;
    ASSERT_FALSE(file.Open(path(name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644).IsError());
    unsigned int n = 0;
    ASSERT_FALSE(file.Write(text.data(), text.size(), &n).IsError());
    if (sync) {
      ASSERT_FALSE(file.Sync().IsError());
    }
    ASSERT_FALSE(file.Close().IsError());
  }
  void sync_dir() { ASSERT_FALSE(CZoDirectory::Sync(dir_.path().c_str()).IsError()); }

  iiface_test::TempDir dir_;
};

TEST_F(PowerLossTest, CrashKeepsWhatWasSyncedAndDropsTheRest) {
  struct Case {
    const char* what;
    std::function<void(PowerLossTest&)> before_crash;
    const char* file;
    bool exists_after;
    const char* content_after;
  };
  const Case cases[] = {
      {"unsynced append to an old file is dropped", [](PowerLossTest& t) { t.append("old", "more", false); },
       "old", true, "before"},
      {"synced append to an old file stays", [](PowerLossTest& t) { t.append("old", "more", true); }, "old", true,
       "beforemore"},
      {"bytes after the last sync are dropped",
       [](PowerLossTest& t) {
         t.append("old", "-1", true);
         t.append("old", "-2", false);
       },
       "old", true, "before-1"},
      {"a synced new file whose directory was not synced vanishes",
       [](PowerLossTest& t) { t.append("new", "data", true); }, "new", false, ""},
      {"a new file synced with its directory stays",
       [](PowerLossTest& t) {
         t.append("new", "data", true);
         t.sync_dir();
       },
       "new", true, "data"},
      {"a new entry synced before its data keeps no data",
       [](PowerLossTest& t) {
         t.append("new", "data", false);
         t.sync_dir();
       },
       "new", true, ""},
      {"a deletion not synced is undone",
       [](PowerLossTest& t) { ASSERT_FALSE(CZoFile::Delete(t.path("old").c_str(), false).IsError()); }, "old",
       true, "before"},
      {"a synced deletion stays",
       [](PowerLossTest& t) {
         ASSERT_FALSE(CZoFile::Delete(t.path("old").c_str(), false).IsError());
         t.sync_dir();
       },
       "old", false, ""},
      {"a rename not synced leaves the old name",
       [](PowerLossTest& t) { ASSERT_FALSE(CZoFile::Rename(t.path("old").c_str(), t.path("moved").c_str()).IsError()); },
       "moved", false, ""},
      {"a synced rename moves the synced content",
       [](PowerLossTest& t) {
         ASSERT_FALSE(CZoFile::Rename(t.path("old").c_str(), t.path("moved").c_str()).IsError());
         t.sync_dir();
       },
       "moved", true, "before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* leaf : {"old", "new", "moved"}) unlink(path(leaf).c_str());
    std::ofstream(path("old"), std::ios::binary) << "before";
    power_loss::Begin(dir_.path());
    c.before_crash(*this);
    EXPECT_EQ("", power_loss::Crash());
    EXPECT_EQ(c.exists_after, exists(c.file));
    if (c.exists_after) {
      EXPECT_EQ(c.content_after, read_file(c.file));
    }
  }
}

TEST_F(PowerLossTest, RenamedAwayFileComesBackUnderItsOldNameUntilTheDirectoryIsSynced) {
  std::ofstream(path("old"), std::ios::binary) << "before";
  power_loss::Begin(dir_.path());
  ASSERT_FALSE(CZoFile::Rename(path("old").c_str(), path("moved").c_str()).IsError());
  EXPECT_EQ("", power_loss::Crash());
  EXPECT_EQ("before", read_file("old"));
  EXPECT_FALSE(exists("moved"));
}

TEST_F(PowerLossTest, ThePowerFailsAfterTheArmedSyncAndLaterCallsFail) {
  power_loss::Begin(dir_.path());
  power_loss::FailAfterSync(2);
  append("f", "one", true);  // sync 1
  EXPECT_FALSE(power_loss::PowerFailed());
  sync_dir();  // sync 2: completes, then the power is gone
  EXPECT_TRUE(power_loss::PowerFailed());
  EXPECT_EQ(2, power_loss::SyncCount());
  CZoFile file;
  EXPECT_EQ(EIO, FXErrorUtil::GetErrNo(file.Open(path("f").c_str(), O_WRONLY | O_APPEND, 0)));
  EXPECT_EQ(EIO, FXErrorUtil::GetErrNo(CZoFile::Delete(path("f").c_str(), false)));
  EXPECT_EQ("", power_loss::Crash());
  EXPECT_EQ("one", read_file("f"));  // what the two syncs made durable
  EXPECT_EQ(0, FXErrorUtil::GetErrNo(CZoFile::Delete(path("f").c_str(), false)));  // power is back
}

TEST_F(PowerLossTest, FilesWrittenBehindTheHostLayerAreRemovedAtTheCrash) {
  power_loss::Begin(dir_.path());
  std::ofstream(path("stray"), std::ios::binary) << "x";
  EXPECT_EQ("", power_loss::Crash());
  EXPECT_FALSE(exists("stray"));
}

}  // namespace
