// The host configuration file, the settings store over it, and the log writer following it.
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_config.h"
#include "host_config.h"
#include "log_capture.h"
#include "log_writer.h"
#include "platform_info.h"
#include "ref_server.h"

namespace {

// Exercises the ini-file configuration through its users: direct lookups, the settings store and
// the log writer. A test writes a file into a temporary directory, names it in
// INDEX_IFACE_HOST_CONFIG and loads it, which replaces state shared by the whole process; so
// TearDown clears the variable and reloads. Setting the variable alone does not change the values
// in use: they follow Reload or ReadForInit. The two differ on a missing file, which Reload takes
// as an empty configuration and ReadForInit refuses.
class HostConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Must come before the reload, which reads whatever file the variable names at that moment;
    // the other way round the test's values would stay loaded for the next test.
    unsetenv("INDEX_IFACE_HOST_CONFIG");
    host_config::Reload();
  }
  // Writes text as the host configuration and makes it the one in use.
  bool install(const std::string& text, const std::string& name = "host.ini") {
    std::string path = dir_.path() + "/" + name;
    // The unnamed stream closes at the end of this statement, so the whole text is on disk before
    // Reload opens the file.
    std::ofstream(path) << text;
    setenv("INDEX_IFACE_HOST_CONFIG", path.c_str(), 1);
    return host_config::Reload();
  }
  // A file that cannot be opened reads as an empty string.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_.path() + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  iiface_test::TempDir dir_;
};

TEST_F(HostConfigTest, PathComesFromTheEnvironment) {
  unsetenv("INDEX_IFACE_HOST_CONFIG");
  EXPECT_EQ(host_config::Path(), "/etc/index_iface/host.ini");
  // Path() follows the variable at once, without a reload, and the file need not exist.
  setenv("INDEX_IFACE_HOST_CONFIG", "/x/y.ini", 1);
  EXPECT_EQ(host_config::Path(), "/x/y.ini");
}

TEST_F(HostConfigTest, ValuesAndNumbers) {
  ASSERT_TRUE(install(
      "[host]\nmachine_name = fs01\n"
      "[Wexa]\nnDisableJournalSave = 1\ndec = 42\nhex = 0x1F\nzero_led = 010\nneg = -5\n"
      "word = many\nmixed = 12abc\nhuge = 99999999999999999999\nempty =\n"));
  EXPECT_EQ(host_config::Get("host", "machine_name"), "fs01");
  EXPECT_EQ(host_config::Get("host", "absent", "dflt"), "dflt");
  EXPECT_EQ(host_config::Get("nosection", "machine_name", "dflt"), "dflt");

  struct Case {
    const char* key;
    bool ok;
    long long value;
  } cases[] = {
      {"nDisableJournalSave", true, 1}, {"dec", true, 42},  {"hex", true, 31},     {"zero_led", true, 10},
      {"neg", true, -5},                {"word", false, 0}, {"mixed", false, 0},   {"huge", false, 0},
      {"empty", false, 0},              {"absent", false, 0},
  };
  // The whole value must be one number that fits: 12abc is refused, and so is the row of twenty
  // nines, rather than being clamped. 0x1F is read as hexadecimal 31, but a leading zero does not
  // mean octal, so 010 gives 10 and not 8.
  for (const Case& c : cases) {
    // No row expects -999, so a refused value that was nevertheless stored, even as 0, would show.
    long long v = -999;
    EXPECT_EQ(host_config::GetNumber("Wexa", c.key, v), c.ok) << c.key;
    EXPECT_EQ(v, c.ok ? c.value : -999) << c.key;
  }
}

TEST_F(HostConfigTest, MissingFileIsEmptyAndBrokenFileKeepsPreviousValues) {
  ASSERT_TRUE(install("[host]\nmachine_name = fs01\n"));
  // The lines after the bad one are well formed, so a reader that applied values while still
  // parsing would leave "other" behind.
  ASSERT_TRUE(install("not an ini line\n[host]\nmachine_name = other\n", "broken.ini") == false);
  EXPECT_EQ(host_config::Get("host", "machine_name"), "fs01");

  setenv("INDEX_IFACE_HOST_CONFIG", (dir_.path() + "/missing.ini").c_str(), 1);
  EXPECT_TRUE(host_config::Reload());
  EXPECT_EQ(host_config::Get("host", "machine_name"), "");
}

TEST_F(HostConfigTest, SettingsStoreReadsNumbersAndMachineName) {
  ASSERT_TRUE(install("[host]\nmachine_name = fs01\n[Wexa]\nnwexaDisablePerfCounters = 1\nneg = -1\n"));
  RKPlatformInfo info;
  info.setFocus(RKPI_Focus::getFocus());
  unsigned long value = 0;
  EXPECT_EQ(info.getNumber("Wexa", "nwexaDisablePerfCounters", &value), 0);
  EXPECT_EQ(value, 1u);
  value = 77;
  EXPECT_NE(info.getNumber("Wexa", "nDisableJournalSave", &value), 0);
  // The key exists here, but -1 has no place in an unsigned result.
  EXPECT_NE(info.getNumber("Wexa", "neg", &value), 0);
  EXPECT_EQ(value, 77u);  // left alone when absent or unusable
  ASSERT_NE(info.getPhysicalMachine(), nullptr);
  EXPECT_STREQ(info.getPhysicalMachine(), "fs01");

  // Without a machine_name the store answers null, not an empty string, so callers must test the
  // pointer before using it.
  ASSERT_TRUE(install("[host]\n"));
  EXPECT_EQ(RKPlatformInfo().getPhysicalMachine(), nullptr);
  EXPECT_STREQ(RKPI_Focus::getFocus(), "Instance001");
}

TEST_F(HostConfigTest, MessagesNameTheFileInUseNotTheOneNamedSince) {
  ASSERT_TRUE(install("[host]\nmachine_name = fs01\n", "in_use.ini"));
  const std::string in_use = dir_.path() + "/in_use.ini";
  setenv("INDEX_IFACE_HOST_CONFIG", (dir_.path() + "/named_since.ini").c_str(), 1);  // not read yet
  EXPECT_EQ(in_use, host_config::InUse());
  ScopedLogCapture log(-1);
  ApplicationId app(2, 99);
  // Called for its log message, which quotes the configuration file; the capture has to be in
  // place before it.
  EXPECT_EQ(nullptr, app.getSubclient(nullptr));
  EXPECT_TRUE(log.log().contains("[" + in_use + "]"));
  EXPECT_FALSE(log.log().contains("named_since"));
}

TEST_F(HostConfigTest, ReadForInitTakesTheFileNamedNowAndKeepsValuesWhenItCannot) {
  ASSERT_TRUE(install("[host]\nmachine_name = first\n", "first.ini"));
  // Written without install(), so first.ini stays in use until ReadForInit itself looks up the
  // variable.
  std::ofstream(dir_.path() + "/second.ini") << "[host]\nmachine_name = second\n";
  setenv("INDEX_IFACE_HOST_CONFIG", (dir_.path() + "/second.ini").c_str(), 1);
  std::string error;
  ASSERT_EQ(0, host_config::ReadForInit(&error)) << error;
  EXPECT_EQ("second", host_config::Get("host", "machine_name"));

  const std::string missing = dir_.path() + "/missing.ini";
  setenv("INDEX_IFACE_HOST_CONFIG", missing.c_str(), 1);
  // The failed read must change neither the values nor the name of the file in use; both still
  // belong to second.ini below.
  EXPECT_EQ(ENOENT, host_config::ReadForInit(&error));
  EXPECT_NE(std::string::npos, error.find("[" + missing + "]")) << error;
  EXPECT_EQ("second", host_config::Get("host", "machine_name"));
  EXPECT_EQ(dir_.path() + "/second.ini", host_config::InUse());

  unsetenv("INDEX_IFACE_HOST_CONFIG");  // the default, absent here: the message says what to set
  EXPECT_EQ(ENOENT, host_config::ReadForInit(&error));
  EXPECT_NE(std::string::npos, error.find("[/etc/index_iface/host.ini]")) << error;
  EXPECT_NE(std::string::npos, error.find("INDEX_IFACE_HOST_CONFIG is not set")) << error;
}

TEST_F(HostConfigTest, ReadsWhileTheFileIsReplacedSeeOneWholeVersion) {
  const std::string a = "[host]\nmachine_name = a\nlog_level = -1\n";
  const std::string b = "[host]\nmachine_name = b\nlog_level = 0\n";
  ASSERT_TRUE(install(a));
  const std::string path = dir_.path() + "/host.ini";
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread writer([&] {
    for (int n = 0; !done; ++n) {
      // The text goes to a side file that is closed before the rename puts it in place in one
      // step, so a reader opening the path finds all of a or all of b, never a half-written file.
      // The first round writes b, since a is already installed.
      std::ofstream(path + ".tmp") << (n % 2 ? a : b);
      if (rename((path + ".tmp").c_str(), path.c_str()) != 0) ++wrong;
    }
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      std::string error;
      for (int n = 0; n < 200; ++n)
        if (host_config::ReadForInit(&error) != 0) ++wrong;
    });
  for (int i = 0; i < 2; ++i)
    readers.emplace_back([&] {
      for (int n = 0; n < 2000; ++n) {
        const std::string machine = host_config::Get("host", "machine_name");
        // An empty name would mean that the lookup saw the values between being cleared and being
        // filled again.
        if (machine != "a" && machine != "b") ++wrong;
        ZO_LOG(9, "void reader()", "never written at these levels");
      }
    });
  for (std::thread& t : readers) t.join();
  // Set only after the readers have finished, so that the file keeps being replaced for as long as
  // they run.
  done = true;
  writer.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(HostConfigTest, ReloadRedirectsTheLogWriter) {
  std::string log = dir_.path() + "/host.log";
  ASSERT_TRUE(install("[host]\nlog_file = " + log + "\nlog_level = 5\n"));
  ASSERT_TRUE(g_ptrLogWriter);
  EXPECT_EQ(g_ptrLogWriter->GetLevel(), 5);
  ZO_LOG(5, "void test()", "INDEX_IFACE: traced [%d]", 5);
  ZO_LOG(6, "void test()", "INDEX_IFACE: too detailed");
  // Read while the writer still has the log open, so each message must reach the file without
  // waiting for a close.
  std::string text = read("host.log");
  EXPECT_NE(text.find("L=5 void test():"), std::string::npos) << text;
  EXPECT_NE(text.find("INDEX_IFACE: traced [5]\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("too detailed"), std::string::npos) << text;

  ASSERT_TRUE(install("[host]\nlog_level = -1\n"));  // back to stderr, errors only
  EXPECT_EQ(g_ptrLogWriter->GetLevel(), -1);
  ZO_LOG(1, "void test()", "INDEX_IFACE: not written");
  // An unchanged file shows that dropping log_file from the configuration ended the writing there.
  EXPECT_EQ(read("host.log"), text);
}

}  // namespace
