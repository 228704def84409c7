// The data directory that every iiface command shares, and the registry of shares in it.
//
// Layout (all below the data directory, nothing elsewhere):
//   shares.ini        the registry: per share its root directory, subclient id and GUID namespace
//   host.ini          the host configuration written for the library by each command
//   server/           the reference server's store and log, and server.url while one is running
//   index/            the library's index_root_dir: one collect directory (journals) per share
//   logs/iiface.log   the library's log
// The data directory is --data DIR, else $XDG_DATA_HOME/iiface when XDG_DATA_HOME is an absolute path,
// else ~/.local/share/iiface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace iiface_tool {

struct ShareInfo {
  std::string name;          // the library's share_name: letters, digits, '.', '_', '-'
  std::string root;          // absolute directory that the share's "/" stands for
  uint64_t subclient_id = 0;
  std::string namespace_id;  // seeds the share's object GUIDs (fs_record.h)
};

// Holds an exclusive flock(2) on a file while alive (between processes; never relied on within one).
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // True when taken; false when another process holds it. Dies on other errors.
  bool try_lock(const std::string& path);
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class Workspace {
 public:
  // Creates the directory and its layout when missing (dies with a one-line reason on failure).
  explicit Workspace(const std::string& data_dir);

  const std::string& dir() const { return dir_; }
  std::string index_root() const { return dir_ + "/index"; }
  std::string server_dir() const { return dir_ + "/server"; }
  std::string server_url_file() const { return dir_ + "/server/server.url"; }
  std::string host_config_path() const { return dir_ + "/host.ini"; }
  std::string log_path() const { return dir_ + "/logs/iiface.log"; }
  std::string hook_path() const { return dir_ + "/no_flush_hook"; }
  std::string share_lock_path(const ShareInfo& s) const { return index_root() + "/" + s.name + ".lock"; }
  // The share's collect directory (where its journals are).
  std::string collect_dir(const ShareInfo& s) const { return index_root() + "/" + s.name; }

  std::vector<ShareInfo> shares() const;
  // The share whose root is root (an absolute, resolved directory); registered on first use, named
  // wanted_name or, when empty, after the directory. Becomes the default share.
  ShareInfo share_for_root(const std::string& root, const std::string& wanted_name);
  // The named share, or (name empty) the default one: the last one recorded. Dies when none fits.
  ShareInfo pick_share(const std::string& name) const;
  // The share whose root contains the absolute path disk_path, with the path below it ("/" + rest).
  bool share_containing(const std::string& disk_path, ShareInfo& share, std::string& share_path) const;

 private:
  void save(const std::vector<ShareInfo>& shares, const std::string& last) const;
  std::string last_share() const;

  std::string dir_;
};

std::string default_data_dir();
// realpath(3) or die naming the path.
std::string resolved_dir(const std::string& path);
// Creates path and its parents (mode 0700 for what is created); dies with the reason.
void make_dirs(const std::string& path);
// Writes text to path through a temporary file and rename, so readers see the old or the new file.
void write_file_atomically(const std::string& path, const std::string& text);

}  // namespace iiface_tool
