// The FUSE file system of `iiface mount`: every operation on MOUNTPOINT is passed through to the
// SOURCE directory (through *at() calls on one descriptor of it) and, when a recorder is given,
// recorded through the library before it answers (mount_record.h says in which order, and what a
// refusal leaves). Without a recorder it is a plain passthrough of the same code, the peer that
// the benchmark measures the library's cost against. With a past view, its folder below the root
// answers from the index (mount_past.h) and refuses changes with EROFS.
//
// Served by libfuse's multithreaded loop, with the kernel's writeback cache, large writes and
// splice where the kernel offers them.
#pragma once

#include <signal.h>

#include <functional>
#include <string>

namespace iiface_tool {

class MountRecorder;
class PastView;

struct MountSetup {
  std::string source;      // absolute, resolved
  std::string mountpoint;  // absolute, resolved
  MountRecorder* recorder = nullptr;  // null: nothing is recorded
  PastView* past = nullptr;           // null: no past view
  std::string past_dir;    // the past view's folder name (with past)
  int max_threads = 16;
};

// New entries are made with the modes the kernel passes, which carry the caller's umask already; the
// serving process's own umask applies on top (`iiface mount` sets it to 0).
// Mounts and serves until the file system is unmounted (fusermount3 -u) or SIGINT, SIGTERM or
// SIGHUP arrives in the calling thread, then unmounts. announce runs once the mount is in place. False (with why) when
// the mount could not be made.
bool serve_mount(const MountSetup& setup, const std::function<void()>& announce, std::string& why);

}  // namespace iiface_tool
