// The host configuration is read by init, not when the library is loaded: a process that writes the
// file or names it in INDEX_IFACE_HOST_CONFIG after the library is in use runs with it, every init
// reads the file named then, and a file that cannot be read fails init naming that file.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host_config.h"
#include "log_capture.h"
#include "remote_share.h"
#include "server.h"
#include "store.h"

using namespace iiface_test;

namespace {

class HostConfigAtInit : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("INDEX_IFACE_HOST_CONFIG"); }
  void TearDown() override {
    unsetenv("INDEX_IFACE_HOST_CONFIG");
    host_config::Reload();
  }

  // The server's host configuration for the library, written to path; nothing reads it yet.
  void write_config(const std::string& path, std::map<std::string, std::string> wexa = {}) {
    wexa.emplace("nDisableJournalSave", "1");
    wexa.emplace("sNoFlushHookFile", dir_.path() + "/no_flush_hook");
    ASSERT_EQ("", server_.server().write_host_config(path, dir_.path() + "/library.log", 1, wexa));
  }
  std::string config_path(const std::string& name) const { return dir_.path() + "/" + name; }

  std::unique_ptr<index_iface> make_iface(const std::string& share) {
    const std::string root = dir_.path() + "/index";
    index_iface::args a;
    a.subclient_id = 12;
    a.flush_after_count = 100;
    a.flush_after_seconds = 0;  // no timer: only flush() delivers
    a.index_root_dir = root.c_str();
    a.share_name = share.c_str();
    return std::make_unique<index_iface>(a);  // the object keeps copies of the strings
  }

  static int find_root(index_iface& iface) {
    index_iface_browse_fields sel;
    sel.path = "/";
    index_iface_props root;
    const int r = iface.find_by_path(sel, root);
    if (r == 0) {
      EXPECT_EQ(iiface_server::Store::root_guid(12), root.object_guid);
    }
    return r;
  }

  bool indexed(const std::string& object_guid) {
    for (const auto& it : server_.server().items(12))
      if (it.object_guid == object_guid) return true;
    return false;
  }

  static index_iface_props top_level_file(const std::string& name) {
    return item_record("O-" + name, "V-" + name, iiface_server::Store::root_guid(12), "/" + name, 1700000000);
  }

  TempDir dir_;
  RefServer server_{{served_share()}};
};

TEST_F(HostConfigAtInit, ReadsAConfigurationWrittenAfterTheLibraryIsInUse) {
  // The library is loaded and has read the configuration already: the default file, which is absent.
  EXPECT_EQ("", host_config::Get("host", "management_url"));
  std::unique_ptr<index_iface> iface = make_iface("s1");  // constructed before the file exists

  const std::string path = config_path("host.ini");
  write_config(path);
  setenv("INDEX_IFACE_HOST_CONFIG", path.c_str(), 1);
  ASSERT_EQ(0, iface->init());
  EXPECT_EQ(path, host_config::InUse());
  EXPECT_EQ(0, find_root(*iface));
}

TEST_F(HostConfigAtInit, AFileThatCannotBeReadFailsInitNamingIt) {
  const std::string good = config_path("good.ini");
  write_config(good);
  setenv("INDEX_IFACE_HOST_CONFIG", good.c_str(), 1);
  std::unique_ptr<index_iface> running = make_iface("running");
  ASSERT_EQ(0, running->init());

  struct bad_file {
    const char* what;
    std::string path;
    int code;
    std::string reason;  // what the message says of it
  };
  const std::string dir = config_path("a_directory.ini");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const std::string broken = config_path("broken.ini");
  std::ofstream(broken) << "[host]\nmachine_name = fs01\nthis line is neither a section nor a key\n";
  std::vector<bad_file> cases = {
      {"missing", config_path("missing.ini"), ENOENT, strerror(ENOENT)},
      {"a directory", dir, EISDIR, strerror(EISDIR)},
      {"not an INI file", broken, EINVAL, "line 3 cannot be read"},
  };
  // Root reads a file whatever its mode: the case exists only for other users.
  const std::string unreadable = config_path("unreadable.ini");
  if (geteuid() != 0) {
    write_config(unreadable);
    ASSERT_EQ(0, chmod(unreadable.c_str(), 0));
    cases.push_back({"unreadable", unreadable, EACCES, strerror(EACCES)});
  }

  for (const bad_file& c : cases) {
    SCOPED_TRACE(c.what);
    setenv("INDEX_IFACE_HOST_CONFIG", c.path.c_str(), 1);
    ScopedLogCapture log(-1);
    std::unique_ptr<index_iface> iface = make_iface(std::string("s-") + c.what);
    EXPECT_EQ(c.code, iface->init());
    const CapturedLog::line message = log.log().find("cannot read the host configuration");
    EXPECT_NE(std::string::npos, message.text.find("[" + c.path + "]")) << message.text;
    EXPECT_NE(std::string::npos, message.text.find(c.reason)) << message.text;
    // The values in use stay: the object that is running goes on, and so do later inits of the
    // file that can be read.
    EXPECT_EQ(good, host_config::InUse());
    EXPECT_EQ(0, find_root(*running));
    setenv("INDEX_IFACE_HOST_CONFIG", good.c_str(), 1);
    EXPECT_EQ(0, iface->init());
  }
}

TEST_F(HostConfigAtInit, EveryInitReadsTheFileAgain) {
  // One file, rewritten between two inits: each object keeps the hook file of its own init.
  const std::string path = config_path("host.ini");
  const std::string hook_a = dir_.path() + "/hook_a", hook_b = dir_.path() + "/hook_b";
  write_config(path, {{"sNoFlushHookFile", hook_a}});
  setenv("INDEX_IFACE_HOST_CONFIG", path.c_str(), 1);
  std::unique_ptr<index_iface> first = make_iface("first");
  ASSERT_EQ(0, first->init());
  write_config(path, {{"sNoFlushHookFile", hook_b}});
  std::unique_ptr<index_iface> second = make_iface("second");
  ASSERT_EQ(0, second->init());

  std::ofstream(hook_b) << "";
  ASSERT_EQ(0, first->add_item(top_level_file("one")));
  ASSERT_EQ(0, second->add_item(top_level_file("two")));
  EXPECT_EQ(0, first->flush());
  EXPECT_EQ(EAGAIN, second->flush()) << "held back by the hook file its init read";
  EXPECT_TRUE(indexed("O-one"));
  EXPECT_FALSE(indexed("O-two"));
  ASSERT_EQ(0, unlink(hook_b.c_str()));
  EXPECT_EQ(0, second->flush());
  EXPECT_TRUE(indexed("O-two"));
}

TEST_F(HostConfigAtInit, ObjectsInitFromSeveralThreadsAtOnce) {
  // While the objects init, the file is replaced again and again (by rename, as a writer that must
  // not be read half-written does) with versions that differ only in a setting no init fails on.
  const std::string path = config_path("host.ini");
  const std::string version_a = config_path("host.a"), version_b = config_path("host.b");
  write_config(path);
  write_config(version_a, {{"nJournalSaveCount", "7"}});
  write_config(version_b, {{"nJournalSaveCount", "9"}});
  setenv("INDEX_IFACE_HOST_CONFIG", path.c_str(), 1);

  constexpr int kObjects = 8;
  std::vector<std::unique_ptr<index_iface>> ifaces;
  for (int i = 0; i < kObjects; ++i) ifaces.push_back(make_iface("s" + std::to_string(i)));
  std::atomic<bool> go{false}, done{false};
  std::thread writer([&] {
    while (!go) std::this_thread::yield();
    for (int n = 0; !done; ++n) {
      const std::string temp = path + ".tmp";
      std::ifstream in(n % 2 ? version_a : version_b, std::ios::binary);
      std::ofstream(temp, std::ios::binary) << in.rdbuf();
      ASSERT_EQ(0, rename(temp.c_str(), path.c_str()));
    }
  });
  std::vector<int> results(kObjects, -1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kObjects; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = ifaces[i]->init();
    });
  go = true;
  for (std::thread& t : threads) t.join();
  done = true;
  writer.join();
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_EQ(0, results[i]) << "object " << i;
    EXPECT_EQ(0, find_root(*ifaces[i])) << "object " << i;
  }
}

}  // namespace
