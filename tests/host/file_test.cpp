// Files and directories on a real temporary directory, and the faults the seam injects into them.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fault_seam.h"
#include "ref_server.h"
#include "zo_file.h"

namespace {

// Checks CZoFile and CZoDirectory against the real file system, then against faults that the seam
// injects into their calls. Results are compared as errno values, and file contents are read back
// through separate streams, so the class under test does not vouch for itself. An armed fault
// belongs to the process and not to a file object, so TearDown disarms the seam to keep a leftover
// fault out of the next test. Tests that arm several faults in turn also disarm between them,
// which sets the fired count back to zero.
class FileTest : public ::testing::Test {
 protected:
  void TearDown() override { fault_seam::Disarm(); }

  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }
  void write_file(const std::string& name, const std::string& content) {
    std::ofstream(path(name), std::ios::binary) << content;
  }
  std::string read_file(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // access() follows links, so a dangling link counts as not existing.
  bool exists(const std::string& p) const { return access(p.c_str(), F_OK) == 0; }
  // Writes text through an open file; returns the errno of the result (0 on success).
  static int append(CZoFile& file, const std::string& text, unsigned int* written = nullptr) {
    // Starts at zero so that the count is defined even if Write were to leave it alone. It is
    // handed out beside the errno because a short write returns 0 and shows only in the count.
    unsigned int n = 0;
    int e = FXErrorUtil::GetErrNo(file.Write(text.data(), text.size(), &n));
    if (written) *written = n;
    return e;
  }

  iiface_test::TempDir dir_;
};

// One row of the open table. When open_errno is not 0 the write is not tried, and write_errno has
// no meaning.
struct OpenCase {
  const char* label;
  int flags;
  const char* existing;   // content before Open; null: the file does not exist
  int open_errno;         // expected result of Open
  int write_errno;        // expected result of writing "new" after a successful Open
  const char* after;      // content afterwards; null: the file must not exist
};

// The values are those the library passes (journal create, journal reopen, plain read, collect file).
const OpenCase kOpenCases[] = {
    {"1729 creates a missing file", 1729, nullptr, 0, 0, "new"},
    {"1729 refuses an existing file", 1729, "old", EEXIST, 0, "old"},
    {"1153 does not create", 1153, nullptr, ENOENT, 0, nullptr},
    {"1153 appends to an existing file", 1153, "old", 0, 0, "oldnew"},
    {"128 opens for reading only", 128, "old", 0, EBADF, "old"},
    {"1601 truncates an existing file", 1601, "old", 0, 0, "new"},
};

TEST_F(FileTest, OpenFlagValuesBehaveAsOnLinux) {
  for (const OpenCase& c : kOpenCases) {
    SCOPED_TRACE(c.label);
    // The row's index makes the file name, so no row finds a file left by another. Taking the
    // index from the address works only because c is a reference into the table, not a copy.
    std::string name = std::string("f") + std::to_string(&c - kOpenCases);
    if (c.existing) write_file(name, c.existing);
    CZoFile file;
    CZoError err = file.Open(path(name).c_str(), c.flags, 0644);
    ASSERT_EQ(FXErrorUtil::GetErrNo(err), c.open_errno) << err.AsString();
    EXPECT_EQ(file.IsOpen(), c.open_errno == 0);
    // The name is kept even when the open was refused.
    EXPECT_STREQ(file.GetName(), path(name).c_str());
    if (c.open_errno == 0) {
      EXPECT_EQ(append(file, "new"), c.write_errno);
    }
    // Also reached after a refused open, where it has nothing to close.
    file.Close();
    // Rows with a refused open are checked too: the old content must have survived, and a missing
    // file must not have been created.
    if (c.after) {
      EXPECT_EQ(read_file(name), c.after);
    } else {
      EXPECT_FALSE(exists(path(name)));
    }
  }
}

TEST_F(FileTest, CreatedFileHasRequestedMode) {
  CZoFile file;
  ASSERT_FALSE(file.Open(path("m").c_str(), 1729, 0600).IsError());
  struct stat st;
  ASSERT_EQ(stat(path("m").c_str(), &st), 0);
  // The mask drops the file type bits. 0600 grants nothing to group or others, so a usual umask
  // such as 022 does not change it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FileTest, WriteSizeTruncateReadRoundTrip) {
  CZoFile file;
  ASSERT_FALSE(file.Open(path("j").c_str(), O_RDWR | O_CREAT, 0644).IsError());
  unsigned int n = 0;
  ASSERT_EQ(append(file, "first line\nsecond line\n", &n), 0);
  // 11 bytes for the first line and 12 for the second, newlines included; truncating to 11 below
  // therefore keeps exactly the first line.
  EXPECT_EQ(n, 23u);
  unsigned long long size = 0;
  ASSERT_FALSE(file.Size(size).IsError());
  EXPECT_EQ(size, 23u);
  ASSERT_FALSE(file.Truncate(11).IsError());
  ASSERT_FALSE(file.Sync().IsError());
  ASSERT_FALSE(file.Close().IsError());
  EXPECT_FALSE(file.IsOpen());

  // Opened again because the earlier position was past the written text; a new open starts at the
  // beginning. It also shows that a closed object can be reused.
  ASSERT_FALSE(file.Open(path("j").c_str(), O_RDONLY, 0).IsError());
  std::string buf(100, '\0');
  ASSERT_FALSE(file.Read(&buf[0], buf.size(), &n).IsError());
  EXPECT_EQ(buf.substr(0, n), "first line\n");  // stops at end of file with the count read
}

TEST_F(FileTest, ReadGathersALargeFileWhole) {
  // The odd 7 bytes keep the size from being a multiple of any likely buffer size, so the last
  // piece is a partial one.
  std::string big(3 * 1024 * 1024 + 7, 'x');
  // Marks the start of each 4096-byte block with a letter that differs from its neighbours', so a
  // block that is skipped or read twice shows in the comparison.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  write_file("big", big);
  CZoFile file;
  ASSERT_FALSE(file.Open(path("big").c_str(), O_RDONLY, 0).IsError());
  std::string back(big.size(), '\0');
  unsigned int got = 0;
  ASSERT_FALSE(file.Read(&back[0], back.size(), &got).IsError());
  EXPECT_EQ(got, big.size());
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
  EXPECT_TRUE(back == big);
}

TEST_F(FileTest, OperationsOnAClosedFileFailWithEbadf) {
  CZoFile file;
  char c = 'x';
  // Not zero, to show that a failed Write sets the count to 0 itself.
  unsigned int n = 7;
  unsigned long long size = 0;
  EXPECT_EQ(FXErrorUtil::GetErrNo(file.Write(&c, 1, &n)), EBADF);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(FXErrorUtil::GetErrNo(file.Read(&c, 1, &n)), EBADF);
  EXPECT_EQ(FXErrorUtil::GetErrNo(file.Size(size)), EBADF);
  EXPECT_FALSE(file.Close().IsError());  // closing nothing is harmless
}

TEST_F(FileTest, FullDeviceReportsEnospc) {
  CZoFile file;
  // This Linux device opens normally and refuses every write with ENOSPC, so the error here comes
  // from the kernel and not from the seam.
  ASSERT_FALSE(file.Open("/dev/full", O_WRONLY, 0).IsError());
  unsigned int n = 0;
  CZoError err = file.Write("abc", 3, &n);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), ENOSPC);
  EXPECT_NE(err.AsString().find("/dev/full"), std::string::npos) << err.AsString();
}

TEST_F(FileTest, DeleteAndCopy) {
  std::string content(200 * 1024 + 13, '\0');
  // The pattern repeats every 251 bytes, which does not line up with power-of-two buffers, so a
  // misplaced piece would be noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
  write_file("src", content);
  // About 100 KiB longer than the source, so a copy that did not cut the target would leave a tail
  // of z behind.
  write_file("dst", "longer previous content that must go away entirely" + std::string(300 * 1024, 'z'));
  ASSERT_FALSE(CZoFile::Copy(path("src").c_str(), path("dst").c_str()).IsError());
  EXPECT_TRUE(read_file("dst") == content);

  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoFile::Copy(path("missing").c_str(), path("dst2").c_str())), ENOENT);
  // Another spelling of the same file: Copy has to recognise the file itself, since comparing the
  // two path strings would not reveal it.
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoFile::Copy(path("src").c_str(), (dir_.path() + "/./src").c_str())), EINVAL);
  EXPECT_TRUE(read_file("src") == content);  // not truncated by a copy onto itself
  ASSERT_FALSE(CZoFile::Delete(path("src").c_str(), true).IsError());
  EXPECT_FALSE(exists(path("src")));
  // With true a missing file counts as deleted; with false it is ENOENT.
  EXPECT_FALSE(CZoFile::Delete(path("src").c_str(), true).IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoFile::Delete(path("src").c_str(), false)), ENOENT);
}

TEST_F(FileTest, ArmedShortWriteReallyWritesTheShortCount) {
  CZoFile file;
  ASSERT_FALSE(file.Open(path("journal").c_str(), 1729, 0644).IsError());
  // The second write to a path containing "journal" stores only 3 bytes. Of "line2\n" just "lin"
  // reaches the file, and the third write follows directly after it, which gives "linline3".
  fault_seam::ArmShortWrite(2, 3, "journal");
  unsigned int n = 0;
  ASSERT_EQ(append(file, "line1\n", &n), 0);
  EXPECT_EQ(n, 6u);
  ASSERT_EQ(append(file, "line2\n", &n), 0);  // success with a short count, as a full disk gives
  EXPECT_EQ(n, 3u);
  ASSERT_EQ(append(file, "line3\n", &n), 0);  // fired once only
  EXPECT_EQ(n, 6u);
  file.Close();
  EXPECT_EQ(read_file("journal"), "line1\nlinline3\n");
  EXPECT_EQ(fault_seam::FiredCount(), 1);
}

// One fault to inject: the operation it hits and the errno that RunOp must then return.
struct SeamCase {
  const char* label;
  fault_seam::Op op;
  int errnum;
};

// A new operation here also needs its own branch in RunOp, where anything not named falls through
// to a read.
const SeamCase kSeamCases[] = {
    {"open EACCES", fault_seam::Op::kFileOpen, EACCES},
    {"write EIO", fault_seam::Op::kFileWrite, EIO},
    {"write ENOSPC", fault_seam::Op::kFileWrite, ENOSPC},
    {"read EIO", fault_seam::Op::kFileRead, EIO},
    {"directory EROFS", fault_seam::Op::kDirCreate, EROFS},
    {"ftruncate EIO", fault_seam::Op::kFileTruncate, EIO},
    {"fdatasync EIO", fault_seam::Op::kFileSync, EIO},
    {"fdatasync ENOSPC", fault_seam::Op::kFileSync, ENOSPC},
    {"close EIO", fault_seam::Op::kFileClose, EIO},
    {"unlink EACCES", fault_seam::Op::kFileDelete, EACCES},
    {"rename EIO", fault_seam::Op::kFileRename, EIO},
};

// Runs the operation op stands for on target; returns its errno.
int RunOp(fault_seam::Op op, const std::string& target) {
  // Creating a directory that already exists succeeds, so this can run repeatedly on one target.
  if (op == fault_seam::Op::kDirCreate) return FXErrorUtil::GetErrNo(CZoDirectory::Create(target.c_str(), true));
  CZoFile file;
  // Creates the file when missing and accepts it when present, so the same target serves every
  // run, including the one after a delete.
  CZoError err = file.Open(target.c_str(), O_RDWR | O_CREAT, 0644);
  // For an open fault the operation ends here. For the others, an error at this point is returned
  // as it is and would show as a mismatch in the caller.
  if (err.IsError() || op == fault_seam::Op::kFileOpen) return FXErrorUtil::GetErrNo(err);
  char buf[4] = {'a', 'b', 'c', 'd'};
  unsigned int n = 0;
  switch (op) {
    case fault_seam::Op::kFileWrite: return FXErrorUtil::GetErrNo(file.Write(buf, 4, &n));
    case fault_seam::Op::kFileTruncate: return FXErrorUtil::GetErrNo(file.Truncate(0));
    case fault_seam::Op::kFileSync: return FXErrorUtil::GetErrNo(file.Sync());
    case fault_seam::Op::kFileClose: return FXErrorUtil::GetErrNo(file.Close());
    case fault_seam::Op::kFileDelete: return FXErrorUtil::GetErrNo(CZoFile::Delete(target.c_str(), false));
    case fault_seam::Op::kFileRename: {
      // Moved back from a name the filter does not match, so that one call of the pair counts.
      const std::string away = target.substr(0, target.rfind('/')) + "/away";
      int e = FXErrorUtil::GetErrNo(CZoFile::Rename(target.c_str(), away.c_str()));
      if (e == 0) e = FXErrorUtil::GetErrNo(CZoFile::Rename(away.c_str(), target.c_str()));
      return e;
    }
    // The read case. The file may be empty, which is a success with a count of 0, so an errno here
    // comes from a real failure.
    default: return FXErrorUtil::GetErrNo(file.Read(buf, 4, &n));
  }
}

TEST_F(FileTest, ArmedErrorsFailTheNthMatchingCallOnly) {
  for (const SeamCase& c : kSeamCases) {
    SCOPED_TRACE(c.label);
    // Clears the previous row's fired count, which is expected to be exactly 1 at the end of each
    // row.
    fault_seam::Disarm();
    std::string victim = path(std::to_string(&c - kSeamCases) + "_victim");
    std::string bystander = path(std::to_string(&c - kSeamCases) + "_bystander");
    // Arms one failure on the second call whose path contains "victim". The filter is a part of
    // the name, so it matches 0_victim, 1_victim and so on.
    fault_seam::ArmError(c.op, 2, c.errnum, "victim", 1);
    EXPECT_EQ(RunOp(c.op, bystander), 0);  // filtered out: does not count towards nth
    EXPECT_EQ(RunOp(c.op, victim), 0);     // first matching call
    EXPECT_EQ(RunOp(c.op, victim), c.errnum);
    EXPECT_EQ(RunOp(c.op, victim), 0);
    EXPECT_EQ(fault_seam::FiredCount(), 1);
  }
}

TEST_F(FileTest, FailedCloseAndSyncOfADirectoryAreReportedAndReleaseTheFile) {
  CZoFile file;
  ASSERT_FALSE(file.Open(path("c").c_str(), 1729, 0644).IsError());
  fault_seam::ArmError(fault_seam::Op::kFileClose, 1, EIO);
  EXPECT_EQ(FXErrorUtil::GetErrNo(file.Close()), EIO);
  EXPECT_FALSE(file.IsOpen());  // released all the same, as close(2) releases it
  // Succeeds although a fault was armed above: that one was for close and was used up.
  EXPECT_FALSE(CZoDirectory::Sync(dir_.path().c_str()).IsError());
  // Syncing a directory passes through the same operation as syncing a file, and is filtered by
  // the directory's path.
  fault_seam::ArmError(fault_seam::Op::kFileSync, 1, EIO, dir_.path());
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoDirectory::Sync(dir_.path().c_str())), EIO);
  // The injected fault has already fired, so this ENOENT is the real answer for a missing
  // directory.
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoDirectory::Sync(path("missing").c_str())), ENOENT);
}

TEST_F(FileTest, SpecsArmWhatTheyNameAndBadOnesArmNothing) {
  struct Case {
    const char* plan;
    bool ok;
  };
  // A fault is written as operation, call number, errno by name or number, then optionally a
  // repeat count and a path filter; "unlink:1:13:1:journal" uses all five. A short write takes a
  // byte count in place of the errno and may be followed directly by a filter. Semicolons separate
  // faults. Call number and repeat count start at 1, and an empty plan is valid and arms nothing.
  const Case cases[] = {
      {"write:2:ENOSPC", true},     {"sync:1:EIO:2", true},        {"unlink:1:13:1:journal", true},
      {"short:1:3", true},          {"short:1:3:victim", true},    {"close:1:EIO;ftruncate:1:EIO", true},
      {"", true},                   {"write", false},              {"write:0:EIO", false},
      {"write:1:EWHAT", false},     {"fly:1:EIO", false},          {"write:1:EIO:0", false},
      {"short:1:-1", false},        {"write:1:EIO;bad", false},    {"write:x:EIO", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plan);
    fault_seam::Disarm();
    std::string error;
    EXPECT_EQ(c.ok, fault_seam::Arm(c.plan, &error));
    EXPECT_EQ(c.ok, error.empty());
    if (!c.ok) {
      EXPECT_NE(std::string::npos, error.find("cannot read the fault"));
      // Matters most for "write:1:EIO;bad": its first part is valid, yet it must not be armed when
      // a later part is refused.
      EXPECT_EQ(0, RunOp(fault_seam::Op::kFileWrite, path("plan")));  // nothing was armed
    }
  }
  fault_seam::Disarm();
  std::string error;
  // Both faults are pending together and count separately: the sync fault has no filter and fires
  // on "other", after the write fault has fired on the second write to "victim".
  ASSERT_TRUE(fault_seam::Arm("write:2:ENOSPC:1:victim;sync:1:EIO", &error));
  EXPECT_EQ(0, RunOp(fault_seam::Op::kFileWrite, path("victim")));
  EXPECT_EQ(ENOSPC, RunOp(fault_seam::Op::kFileWrite, path("victim")));
  EXPECT_EQ(EIO, RunOp(fault_seam::Op::kFileSync, path("other")));
  EXPECT_EQ(2, fault_seam::FiredCount());
}

TEST_F(FileTest, ArmedErrorWithCountFailsConsecutiveCalls) {
  // Armed before the open, which passes because only writes count. The fault starts at the first
  // write and lasts for three, so the fourth succeeds.
  fault_seam::ArmError(fault_seam::Op::kFileWrite, 1, EIO, "", 3);
  CZoFile file;
  ASSERT_FALSE(file.Open(path("w").c_str(), 1729, 0644).IsError());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(append(file, "x"), EIO);
  EXPECT_EQ(append(file, "y"), 0);
  EXPECT_EQ(fault_seam::FiredCount(), 3);
  fault_seam::Disarm();
  EXPECT_EQ(fault_seam::FiredCount(), 0);
  file.Close();
  EXPECT_EQ(read_file("w"), "y");  // a failed write leaves nothing behind
}

TEST_F(FileTest, CreateDirectoryTreeAndRefuseAFileInTheWay) {
  // The doubled slash must not be taken for a directory with an empty name.
  std::string deep = path("a/b//c/d");
  ASSERT_FALSE(CZoDirectory::Create(deep.c_str(), true).IsError());
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_FALSE(CZoDirectory::Create(deep.c_str(), true).IsError());  // existing is success
  EXPECT_FALSE(CZoDirectory::Create((deep + "/").c_str(), true).IsError());

  write_file("plain", "x");
  // A file in the way gives ENOTDIR whether it is the last part of the path or one of the parents.
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoDirectory::Create(path("plain").c_str(), true)), ENOTDIR);
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoDirectory::Create(path("plain/sub").c_str(), true)), ENOTDIR);
  // With false the missing parent x is not created, so y has nowhere to go.
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoDirectory::Create(path("x/y").c_str(), false)), ENOENT);
}

TEST_F(FileTest, RecursiveRemoveDeletesLinksButNeverTheirTargets) {
  ASSERT_FALSE(CZoDirectory::Create(path("outside/keep").c_str(), true).IsError());
  write_file("outside/keep/precious", "data");
  ASSERT_FALSE(CZoDirectory::Create(path("tree/sub/deeper").c_str(), true).IsError());
  write_file("tree/sub/file", "x");
  write_file("tree/sub/deeper/file", "y");
  // The links cover a directory, a file and a target that does not exist. Following the first
  // would delete the tree outside; treating the last as missing would leave an entry behind and
  // keep its directory from being removed.
  ASSERT_EQ(symlink(path("outside").c_str(), path("tree/sub/link_to_dir").c_str()), 0);
  ASSERT_EQ(symlink(path("outside/keep/precious").c_str(), path("tree/link_to_file").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere").c_str(), path("tree/dangling").c_str()), 0);

  CZoError err = CZoDirectory::Remove(path("tree").c_str(), true, true);
  ASSERT_FALSE(err.IsError()) << err.AsString();
  EXPECT_FALSE(exists(path("tree")));
  EXPECT_EQ(read_file("outside/keep/precious"), "data");
}

TEST_F(FileTest, RemoveOfMissingOrNonDirectoryPaths) {
  // The last argument accepts a path that is already gone. It does not excuse a plain file, which
  // is refused and left in place.
  EXPECT_FALSE(CZoDirectory::Remove(path("none").c_str(), true, true).IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoDirectory::Remove(path("none").c_str(), true, false)), ENOENT);
  write_file("plain", "x");
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoDirectory::Remove(path("plain").c_str(), true, true)), ENOTDIR);
  EXPECT_TRUE(exists(path("plain")));
  ASSERT_FALSE(CZoDirectory::Create(path("full/sub").c_str(), true).IsError());
  // Without recursion a directory that still has entries is refused.
  EXPECT_EQ(FXErrorUtil::GetErrNo(CZoDirectory::Remove(path("full").c_str(), false, true)), ENOTEMPTY);
}

TEST_F(FileTest, RecursiveRemoveReportsWhatItCouldNotDelete) {
  if (geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  ASSERT_FALSE(CZoDirectory::Create(path("t/locked").c_str(), true).IsError());
  write_file("t/locked/f", "x");
  write_file("t/other", "y");
  // The directory can still be listed and entered, but its entries cannot be deleted, so f stays
  // and with it both directories above it.
  ASSERT_EQ(chmod(path("t/locked").c_str(), 0500), 0);
  CZoError err = CZoDirectory::Remove(path("t").c_str(), true, true);
  chmod(path("t/locked").c_str(), 0700);  // let the fixture clean up
  // The cause is reported, not the ENOTEMPTY that removing the parent directories would lead to.
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), EACCES) << err.AsString();
  EXPECT_FALSE(exists(path("t/other")));  // the rest was removed
}

}  // namespace
