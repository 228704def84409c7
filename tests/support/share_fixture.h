// Test support: one share served by the reference server in the test's process, with the library's
// host configuration pointing at it, and interface objects made for that share.
//
// Every test gets its own temporary directory (index root, host configuration, hook file path) and
// its own server on a free loopback port. Helpers wait for conditions; none sleeps a fixed time.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host_config.h"
#include "index_iface.h"
#include "ref_server.h"
#include "server.h"

namespace iiface_test {

// Waits until done() holds, polling; false when limit passed first.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class ShareFixture : public ::testing::Test {
 protected:
  static constexpr uint64_t kSubclient = 12;

  void SetUp() override {
    server_ = std::make_unique<RefServer>();
    index_root_ = dir_.path() + "/idx";
    hook_file_ = dir_.path() + "/no_flush_hook";
    install_config();
  }

  // Host configuration for the library; the hook file path is always the test's own. host: keys
  // added to its [host] section (http_timeout_ms, transaction_wait_ms, docs/host_config.md).
  void install_config(std::map<std::string, std::string> wexa = {}, int log_level = 1,
                      const std::map<std::string, std::string>& host = {}) {
    wexa.emplace("sNoFlushHookFile", hook_file_);
    const std::string path = dir_.path() + "/host.ini";
    server_->install_host_config(path, log_level, wexa);
    if (host.empty()) return;
    std::string text = read_text(path);
    const size_t section = text.find("[host]\n");
    if (section == std::string::npos) throw std::runtime_error("no [host] section in [" + path + "]");
    std::string keys;
    for (const auto& kv : host) keys += kv.first + " = " + kv.second + "\n";
    text.insert(section + 7, keys);
    write_text(path, text);
    if (!host_config::Reload()) throw std::runtime_error("host configuration [" + path + "] not accepted");
  }

  std::unique_ptr<index_iface> make_iface(uint32_t flush_after_count = 0, int32_t flush_after_seconds = 0) {
    index_iface::args a;
    a.subclient_id = kSubclient;
    a.flush_after_count = flush_after_count;
    a.flush_after_seconds = flush_after_seconds;
    a.caseSensitiveSearch = true;
    a.index_root_dir = index_root_.c_str();
    a.share_name = kShare;
    return std::make_unique<index_iface>(a);
  }

  std::string collect_dir() const { return index_root_ + "/" + kShare; }
  std::string journal_path(int seq) const {
    char digits[16];
    snprintf(digits, sizeof digits, "%010d", seq);
    return collect_dir() + "/collect_file_" + digits;
  }
  std::string collect_file() const { return collect_dir() + "/wexa_index_12_34_0.rkf"; }
  std::string save_base() const { return index_root_ + ".bkp/" + kShare; }
  // The folders of the share's set-aside generations, oldest first (their names begin with the time).
  std::vector<std::string> set_aside_folders() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(save_base() + "/set_aside", ec))
      out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  iiface_server::Server& server() { return server_->server(); }
  std::vector<iiface_server::StoredItem> stored() { return server().items(kSubclient); }
  // Every stored version of the object.
  std::vector<iiface_server::StoredItem> stored_versions(const std::string& object_guid) {
    std::vector<iiface_server::StoredItem> out;
    for (auto& it : stored())
      if (it.object_guid == object_guid) out.push_back(it);
    return out;
  }
  bool is_stored(const std::string& object_guid) { return !stored_versions(object_guid).empty(); }

  static std::string root_guid() { return iiface_server::Store::root_guid(kSubclient); }

  // A regular file directly below the share root (or below parent).
  static index_iface_props file_props(const std::string& name, const std::string& parent = root_guid(),
                                      const std::string& dir_path = "") {
    index_iface_props p;
    p.path = dir_path + "/" + name;
    p.object_guid = "O-" + name;
    p.version_guid = "V-" + name;
    p.parent_guid = parent;
    p.mode_valid = true;
    p.mode = 0100644;
    p.size = 10;
    p.mtime = 1700000000;
    p.vtime = 1700000000123456789LL;
    return p;
  }
  static index_iface_props dir_props(const std::string& name) {
    index_iface_props p = file_props(name);
    p.mode = 040755;
    return p;
  }

  static constexpr const char* kShare = "s";
  TempDir dir_;
  std::unique_ptr<RefServer> server_;
  std::string index_root_;
  std::string hook_file_;
};

}  // namespace iiface_test
