/*
 * Keeps a data directory laid out on disk and a registry of shares in its shares.ini. Constructing
 * a Workspace creates and resolves the directory, and the later methods build their paths from
 * that result. The registry is not cached: lookups parse the file again, and a change rewrites it
 * whole through a temporary file and rename. Registering a root yields its existing entry or adds
 * one with a fresh name, id and namespace, and also makes it the default that pick_share falls
 * back on. Failures end in die, which callers rely on not to return.
 */
#include "workspace.h"

#include <INIReader.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

#include "fs_record.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

constexpr uint64_t kFirstSubclient = 101;

std::string share_name_for(const std::string& root, const std::set<std::string>& taken) {
  // Each unusable byte becomes '_', and a taken name gets the first free suffix from 2 up: "my
  // docs" gives "my_docs", then "my_docs-2", then "my_docs-3".
  std::string base;
  // isalnum is undefined for negative values, so bytes above 127 need the cast where char is
  // signed.
  for (char c : leaf_of(root))
    base += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.') ? c : '_';
  if (base.empty() || base == "." || base == "..") base = "root";
  std::string name = base;
  for (int n = 2; taken.count(name); ++n) name = base + "-" + std::to_string(n);
  return name;
}

void check_share_name(const std::string& name) {
  // The name becomes a path component in collect_dir and share_lock_path, so '/' and the two dot
  // names must stay out.
  bool ok = !name.empty() && name != "." && name != "..";
  for (char c : name)
    ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.');
  if (!ok) die("share name \"" + name + "\" is not usable: use letters, digits, '.', '_' and '-'", kExitUsage);
}

}  // namespace

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing releases the lock
}

bool FileLock::try_lock(const std::string& path) {
  // O_CLOEXEC keeps an exec'd child from inheriting the descriptor, which would hold the lock
  // after this process closes its own.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) die(errno_text("cannot open lock file " + path, errno));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may change errno, so the flock error is kept first.
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) return false;
    die(errno_text("cannot lock " + path, err));
  }
  // Stored only once the lock is taken, so held() stays false after a failed attempt.
  fd_ = fd;
  return true;
}

std::string default_data_dir() {
  // The XDG base directory rules: a relative path in XDG_DATA_HOME is invalid and is ignored, as an
  // unset or empty one is.
  const char* xdg = getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/iiface";
  const char* home = getenv("HOME");
  if (!home || !*home)
    die("no data directory: set HOME or XDG_DATA_HOME (an absolute path), or pass --data DIR", kExitUsage);
  return std::string(home) + "/.local/share/iiface";
}

std::string resolved_dir(const std::string& path) {
  char buf[PATH_MAX];
  if (!realpath(path.c_str(), buf)) die(errno_text(path, errno));
  struct stat st;
  if (stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) die(path + ": not a directory");
  return buf;
}

void make_dirs(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    // Each round creates one longer prefix: "/a/b" gives "/a", then "/a/b" when find returns npos
    // and substr takes the whole string. Existing prefixes pass as EEXIST.
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) die(errno_text("cannot create " + part, errno));
  }
}

void write_file_atomically(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) die(errno_text("cannot write " + tmp, errno));
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fflush moves stdio's buffer to the kernel and fsync moves it to disk; both must precede the
  // rename, or a crash could leave the new name on incomplete data.
  ok = (fflush(f) == 0) && ok && fsync(fileno(f)) == 0;
  int err = errno;
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    unlink(tmp.c_str());
    die(errno_text("cannot write " + tmp, err));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) die(errno_text("cannot replace " + path, errno));
}

Workspace::Workspace(const std::string& data_dir) {
  if (data_dir.empty()) die("the data directory must not be empty", kExitUsage);
  make_dirs(data_dir);
  // realpath needs an existing path, so this follows make_dirs; the calls below need dir_ already
  // set.
  dir_ = resolved_dir(data_dir);
  make_dirs(index_root());
  make_dirs(server_dir());
  make_dirs(dir_ + "/logs");
}

std::vector<ShareInfo> Workspace::shares() const {
  std::vector<ShareInfo> out;
  INIReader ini(dir_ + "/shares.ini");
  if (ini.ParseError() < 0) return out;  // no registry yet
  if (ini.ParseError() > 0) die(dir_ + "/shares.ini: unreadable at line " + std::to_string(ini.ParseError()));
  long count = ini.GetInteger("registry", "count", 0);
  // Sections run from share.0 to count - 1, as save numbers them. A missing section reads as empty
  // defaults and is caught by the completeness check.
  for (long i = 0; i < count; ++i) {
    std::string sec = "share." + std::to_string(i);
    ShareInfo s;
    s.name = ini.Get(sec, "name", "");
    s.root = ini.Get(sec, "root", "");
    s.subclient_id = static_cast<uint64_t>(ini.GetInteger(sec, "subclient", 0));
    s.namespace_id = ini.Get(sec, "namespace", "");
    if (s.name.empty() || s.root.empty() || s.subclient_id == 0 || s.namespace_id.empty())
      die(dir_ + "/shares.ini: section [" + sec + "] is incomplete");
    out.push_back(s);
  }
  return out;
}

std::string Workspace::last_share() const {
  INIReader ini(dir_ + "/shares.ini");
  return ini.ParseError() == 0 ? ini.Get("registry", "last", "") : "";
}

void Workspace::save(const std::vector<ShareInfo>& shares, const std::string& last) const {
  std::string text = "# Shares recorded by iiface (written by the command; edit with care).\n[registry]\n";
  text += "count = " + std::to_string(shares.size()) + "\nlast = " + last + "\n";
  for (size_t i = 0; i < shares.size(); ++i) {
    text += "\n[share." + std::to_string(i) + "]\nname = " + shares[i].name + "\nroot = " + shares[i].root +
            "\nsubclient = " + std::to_string(shares[i].subclient_id) + "\nnamespace = " +
            shares[i].namespace_id + "\n";
  }
  write_file_atomically(dir_ + "/shares.ini", text);
}

ShareInfo Workspace::share_for_root(const std::string& root, const std::string& wanted_name) {
  std::vector<ShareInfo> all = shares();
  std::set<std::string> names;
  uint64_t next_sc = kFirstSubclient;
  for (const ShareInfo& s : all) {
    if (s.root == root) {
      if (!wanted_name.empty() && wanted_name != s.name)
        die(root + " is already recorded as share \"" + s.name + "\"", kExitUsage);
      if (last_share() != s.name) save(all, s.name);
      return s;
    }
    if (s.name == wanted_name) die("share \"" + wanted_name + "\" already stands for " + s.root, kExitUsage);
    names.insert(s.name);
    // New ids go one above the highest recorded: 101 and 104 give 105, leaving the gap unused. An
    // empty registry gives 101.
    next_sc = std::max(next_sc, s.subclient_id + 1);
  }
  ShareInfo s;
  s.name = wanted_name.empty() ? share_name_for(root, names) : wanted_name;
  // Checked before saving, so a bad name given by the caller never reaches the registry.
  check_share_name(s.name);
  s.root = root;
  s.subclient_id = next_sc;
  s.namespace_id = new_namespace_id();
  all.push_back(s);
  save(all, s.name);
  return s;
}

ShareInfo Workspace::pick_share(const std::string& name) const {
  std::vector<ShareInfo> all = shares();
  // With no default recorded this stays empty and matches nothing, since shares() rejects entries
  // without a name.
  std::string wanted = name.empty() ? last_share() : name;
  for (const ShareInfo& s : all)
    if (s.name == wanted) return s;
  if (all.empty()) die("no share recorded in " + dir_ + " yet: run 'iiface index DIR' first", kExitUsage);
  die("no share named \"" + wanted + "\" in " + dir_, kExitUsage);
}

bool Workspace::share_containing(const std::string& disk_path, ShareInfo& share, std::string& share_path) const {
  size_t best = 0;
  bool found = false;
  for (const ShareInfo& s : shares()) {
    // The character after the root must be '/', so "/data" contains "/data/x" but not "/database".
    // The root "/" already ends in one and is exempt.
    bool inside = disk_path == s.root ||
                  (disk_path.compare(0, s.root.size(), s.root) == 0 &&
                   (s.root == "/" || disk_path[s.root.size()] == '/'));
    // The longest root wins when shares nest: with "/data" and "/data/photos",
    // "/data/photos/a.jpg" maps to the second as "/a.jpg". Without a match, both output arguments
    // stay untouched.
    if (inside && s.root.size() >= best) {
      best = s.root.size();
      share = s;
      std::string rest = s.root == "/" ? disk_path : disk_path.substr(s.root.size());
      share_path = rest.empty() ? "/" : rest;
      found = true;
    }
  }
  return found;
}

}  // namespace iiface_tool
