// The error object and the text, time and path helpers.
#include <errno.h>
#include <time.h>

#include <string>

#include <gtest/gtest.h>

#include "text_util.h"
#include "zo_error.h"

namespace {

// Pins down what callers may rely on in the error object and in the string, path and time helpers.
// FXErrorUtil builds an error from an errno or a host result and answers questions about it; Push
// adds places to its trace, and AsString renders it in the format asked for. The tests share no
// state and can run in any order.
TEST(CZoError, SuccessCarriesNothing) {
  CZoError ok = CZoError::Success();
  EXPECT_FALSE(ok.IsError());
  EXPECT_EQ(ok.Code(), 0);
  EXPECT_EQ(FXErrorUtil::GetErrNo(ok), 0);
  EXPECT_FALSE(FXErrorUtil::IsRKResult(ok, 3021));
  ok.Push(ZO_HERE("void f()")).Push(ZO_HERE("void g()"), "pushed %d", 1);  // harmless on success
  EXPECT_FALSE(ok.IsError());
  // Even two pushes leave success without a detail object.
  EXPECT_EQ(ok.details(), nullptr);
}

TEST(CZoError, ErrnoErrorRendersItsText) {
  CZoError err = FXErrorUtil::ErrorErrNo(ZO_HERE("int write_line()"), ENOSPC);
  EXPECT_TRUE(err.IsError());
  // The code is negative and is not the errno itself; the errno has to be asked for through
  // GetErrNo.
  EXPECT_LT(err.Code(), 0);
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), ENOSPC);
  EXPECT_EQ(err.AsString(), "No space left on device (errno 28)");
  EXPECT_EQ(err.AsString(kErrorFormatPlain), "No space left on device");

  // A message given by the caller goes in front of the system's text, separated by a colon.
  CZoError named = FXErrorUtil::ErrorErrNo(ZO_HERE("int write_line()"), EIO, "write [%s]", "/j/collect_0000000001");
  EXPECT_EQ(named.AsString(), "write [/j/collect_0000000001]: Input/output error (errno 5)");
}

// An errno of 0 would make the library report the failure as success.
TEST(CZoError, ErrnoZeroStillFails) {
  CZoError err = FXErrorUtil::ErrorErrNo(ZO_HERE("f"), 0);
  EXPECT_TRUE(err.IsError());
  EXPECT_EQ(FXErrorUtil::GetErrNo(err), EIO);
}

TEST(CZoError, CopiesShareTheTraceAndRenderItInOrder) {
  // The copy and the assigned object refer to one trace, so what is pushed through either shows up
  // in err, in the order of the pushes: places 10, 20, 30. A message passed to Push follows its
  // own place only.
  CZoError err = FXErrorUtil::ErrorErrNo(FXCodeLocation("zo_file.cpp", "CZoError CZoFile::Write()", 10), EIO);
  CZoError copy = err;
  CZoError assigned;
  assigned = copy;
  copy.Push(FXCodeLocation("index_iface.cpp", "int index_iface::append_line()", 20));
  assigned.Push(FXCodeLocation("index_iface.cpp", "int index_iface::add_item()", 30), "guid [%s]", "g1");
  EXPECT_EQ(err.AsString(kErrorFormatTrace),
            "Input/output error (errno 5)\n"
            "  at zo_file.cpp:CZoError CZoFile::Write():10\n"
            "  at index_iface.cpp:int index_iface::append_line():20\n"
            "  at index_iface.cpp:int index_iface::add_item():30 guid [g1]");
  // The default format leaves the trace out.
  EXPECT_EQ(err.AsString(), copy.AsString());
}

TEST(CZoError, HostResultIsRecognised) {
  // Such an error carries a result number beside its errno. The result is matched exactly, and an
  // error made from an errno alone matches none.
  CZoError busy = FXErrorUtil::ErrorRKResult(ZO_HERE("f"), 3021, EBUSY, "a transaction is still open");
  EXPECT_TRUE(busy.IsError());
  EXPECT_TRUE(FXErrorUtil::IsRKResult(busy, 3021));
  EXPECT_FALSE(FXErrorUtil::IsRKResult(busy, 3022));
  EXPECT_EQ(FXErrorUtil::GetErrNo(busy), EBUSY);
  EXPECT_EQ(busy.AsString(), "a transaction is still open (errno 16) (result 3021)");
  EXPECT_FALSE(FXErrorUtil::IsRKResult(FXErrorUtil::ErrorErrNo(ZO_HERE("f"), EIO), 3021));
}

TEST(FXString, FormatHasNoLengthLimit) {
  std::string big(200000, 'q');
  std::string out = FXString::Format("<%s|%d>", big.c_str(), 42);
  // The five extra characters are the two brackets, the bar and the two digits of 42.
  EXPECT_EQ(out.size(), big.size() + 5);
  EXPECT_EQ(out.substr(out.size() - 4), "|42>");
  EXPECT_EQ(FXString::Format("%s", ""), "");
}

// Slashes are merged only where the two parts meet: "/a/" and "//b" give "/a/b". An empty path or
// an empty name adds no slash, so a relative name stays relative.
TEST(FXPath, AppendPutsExactlyOneSlashBetween) {
  struct Case {
    const char* path;
    const char* name;
    const char* joined;
  } cases[] = {
      {"", "name", "name"},        {"/a", "b", "/a/b"},   {"/a/", "b", "/a/b"},
      {"/a", "/b", "/a/b"},        {"/a/", "//b", "/a/b"}, {"/", "b", "/b"},
      {"/a", "", "/a"},            {"a", "b/c", "a/b/c"},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    EXPECT_FALSE(FXPath::Append(path, c.name, 0).IsError());
    EXPECT_EQ(path, c.joined) << "[" << c.path << "] + [" << c.name << "]";
  }
}

TEST(CTimeStamp, ConvertsTicksSince1601) {
  // The 100-nanosecond ticks between the start of 1601 and the start of 1970.
  constexpr unsigned long long kEpoch = 116444736000000000ULL;
  struct Case {
    unsigned long long ticks;
    long long seconds, nanos;
  } cases[] = {
      {0, 0, 0},                            // clear stamp
      {kEpoch, 0, 0},
      {kEpoch + 15000000, 1, 500000000},
      {kEpoch + 17974233251234567ULL, 1797423325, 123456700},
      {kEpoch - 15000000, -1, 500000000},   // truncated toward zero before 1970
  };
  // In the longest row the ticks past the epoch split into 1797423325 whole seconds and 1234567
  // ticks, which times 100 gives 123456700 nanoseconds. A stamp of 0 means not set and gives 0
  // seconds, not a date in 1601.
  for (const auto& c : cases) {
    EXPECT_EQ(CTimeStamp::ToUnixSeconds(c.ticks), c.seconds) << c.ticks;
    EXPECT_EQ(CTimeStamp::ToNanosecondPart(c.ticks), c.nanos) << c.ticks;
  }
  // The same clock on both sides: time() reads a coarse clock that may still show the second before.
  auto unix_seconds = [] {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
  };
  // Reading the clock on both sides of Now() keeps the test valid when a second ends in between.
  long long before = unix_seconds();
  long long now = CTimeStamp::ToUnixSeconds(CTimeStamp::Now());
  long long after = unix_seconds();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
