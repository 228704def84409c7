// The file log writer: line layout, whole lines under many threads, messages of any length.
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_writer.h"
#include "ref_server.h"

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Time, thread, level, function:line, text.
const std::regex kLine(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} tid=\d+ L=(-?\d+) (.*):(\d+) (.*)$)");

class LogWriterTest : public ::testing::Test {
 protected:
  std::string log_path() const { return dir_.path() + "/host.log"; }
  iiface_test::TempDir dir_;
};

TEST_F(LogWriterTest, OneLineWithTimeThreadLevelFunctionAndLine) {
  {
    CFileLogWriter writer(log_path(), 3);
    EXPECT_EQ(writer.GetLevel(), 3);
    writer.WriteLog(-1, "int index_iface::init()", 123, 0, 0, "INDEX_IFACE: Error: vtime [%lld] is not set.", 0LL);
    writer.WriteLog(2, "void f()", 7, 0, 0, "ends in a newline\n");
    writer.SetLevel(-1);
    EXPECT_EQ(writer.GetLevel(), -1);
  }
  std::vector<std::string> lines = ReadLines(log_path());
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1], "-1");
  EXPECT_EQ(m[2], "int index_iface::init()");
  EXPECT_EQ(m[3], "123");
  EXPECT_EQ(m[4], "INDEX_IFACE: Error: vtime [0] is not set.");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[4], "ends in a newline");
}

TEST_F(LogWriterTest, AppendsToAnExistingLog) {
  { CFileLogWriter(log_path(), 1).WriteLog(1, "f", 1, 0, 0, "first"); }
  { CFileLogWriter(log_path(), 1).WriteLog(1, "f", 2, 0, 0, "second"); }
  ASSERT_EQ(ReadLines(log_path()).size(), 2u);
}

// Every thread writes messages whose text names the thread and message and repeats a marker to a
// length that varies up to 100 KiB; each must come back as one whole line.
TEST_F(LogWriterTest, ConcurrentMessagesStayWholeLines) {
  constexpr int kThreads = 8, kMessages = 200;
  auto length_of = [](int t, int i) { return (i % 50 == 0) ? 100 * 1024 + t : 10 + (t * 37 + i * 11) % 500; };
  {
    CFileLogWriter writer(log_path(), 1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kMessages; ++i) {
          std::string body(length_of(t, i), static_cast<char>('a' + t));
          writer.WriteLog(1, "void writer()", i, 0, 0, "t=%d i=%d %s", t, i, body.c_str());
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<std::string> lines = ReadLines(log_path());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kMessages));
  std::vector<int> next(kThreads, 0);  // per thread, messages arrive in the order written
  // The regex only sees the head of a line: the library's matcher recurses per character.
  const std::regex head(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6} tid=\d+ L=1 void writer\(\):\d+ t=(\d) i=(\d+) )");
  for (const std::string& line : lines) {
    std::smatch m;
    std::string start = line.substr(0, 100);
    ASSERT_TRUE(std::regex_search(start, m, head)) << start;
    int th = std::stoi(m[1]), i = std::stoi(m[2]);
    ASSERT_EQ(i, next[th]++);
    EXPECT_TRUE(line.substr(m.length(0)) == std::string(length_of(th, i), static_cast<char>('a' + th)));
  }
}

TEST_F(LogWriterTest, UnopenableFileFallsBackToStderr) {
  CFileLogWriter writer(dir_.path() + "/no/such/dir/host.log", 1);
  testing::internal::CaptureStderr();
  writer.WriteLog(-1, "void g()", 9, 0, 0, "still reported");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("void g():9 still reported\n"), std::string::npos) << err;
}

}  // namespace
