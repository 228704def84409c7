// Lookups checked against a model of the namespace, over the reference server and real HTTP.
//
// Sequences of adds, new versions, updates, moves, deletes and renames, mixed with flushes,
// deliveries held back by the hook file, failed or refused by the server or lost to its restart,
// and restarts of the library, are played against the library and against a plain in-memory model.
// After every step every find and the browses of the directories the step touched must answer
// what the model holds now; while the last path change is still undelivered, the same lookups at a
// time before the last rename must answer the model as it was then. The sequences come from seeded
// generators and from a table of hand-written cases, one per known fault.
//
// Every run is a child process of its own: the host configuration is process-wide, so runs in
// parallel need processes, and a library call that hangs is reported by a watchdog that ends the
// child, not the test program. A failing seed is played again from scratch to confirm the
// shortest prefix that fails.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "share_fixture.h"

using namespace iiface_test;

namespace {

constexpr uint32_t kDirMode = 040755;
constexpr uint32_t kFileMode = 0100644;
constexpr uint32_t kTypeBits = 0170000;
constexpr long long kStepSeconds = 10;
constexpr long long kClockLead = 1000000;  // the logical clock starts this far in the past
constexpr long long kBeforeRename = 5;     // bounded lookups ask this long before the last rename
constexpr size_t kMaxLive = 18;            // a small namespace keeps every step's checks quick
constexpr size_t kSample = 6;              // deleted objects and vacated paths asked per step
constexpr int kCallSeconds = 15;           // a library call still running after this has hung
constexpr unsigned kChildSeconds = 170;    // backstop for a child stuck outside any library call,
                                           // per kBackstopSteps steps played
constexpr size_t kBackstopSteps = 1000;
constexpr int kExitHung = 2;
const char kSetAsideNote[] = "a generation was set aside after repeated refusals: the run ends here";
constexpr int kExitBroke = 3;
const char kContentRoot[] = "/5";  // the share's place in the index (ShareConfig{}'s sync folder)

// ---- paths

std::string join(const std::string& dir, const std::string& name) { return (dir == "/" ? "" : dir) + "/" + name; }
std::string leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }
bool below(const std::string& path, const std::string& dir) {
  if (dir == "/") return path != "/";
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}
std::string content_path(const std::string& path) { return kContentRoot + (path == "/" ? std::string() : path); }

// ---- the oracle

// One object as the file server knows it.
struct Obj {
  std::string guid, version, path, parent;
  bool dir = false;
  bool live = true;
  int versions = 1;
  int64_t size = 0, mtime = 0, ctime = 0;
  std::set<std::string> paths;  // every path it ever held
  uint32_t mode() const { return dir ? kDirMode : kFileMode; }
};

// Object GUID -> object (deleted ones kept), live path -> object, and the paths that once held an
// object and hold none now. The share root is a live directory at "/" that never changes.
class Model {
 public:
  Model(const std::string& root_guid, const std::string& root_version) {
    Obj r;
    r.guid = root_guid;
    r.version = root_version;
    r.path = "/";
    r.dir = true;
    root_ = root_guid;
    add(r);
  }
  const std::string& root() const { return root_; }
  const Obj* find(const std::string& guid) const {
    auto it = objs_.find(guid);
    return it == objs_.end() ? nullptr : &it->second;
  }
  const Obj* live(const std::string& guid) const {
    const Obj* o = find(guid);
    return o && o->live ? o : nullptr;
  }
  const Obj* at(const std::string& path) const {
    auto it = live_.find(path);
    return it == live_.end() ? nullptr : &objs_.at(it->second);
  }
  std::vector<const Obj*> objects(bool live) const {  // live ones by path, or the deleted ones
    std::vector<const Obj*> out;
    if (live) {
      for (const auto& kv : live_) out.push_back(&objs_.at(kv.second));
    } else {
      for (const auto& kv : objs_)
        if (!kv.second.live) out.push_back(&kv.second);
    }
    return out;
  }
  std::vector<const Obj*> children(const std::string& dir) const {
    std::vector<const Obj*> out;
    for (const Obj* o : objects(true))
      if (o->parent == dir && o->guid != root_) out.push_back(o);
    return out;
  }
  const std::set<std::string>& vacated() const { return vacated_; }
  // Whether guid is ancestor or lies below it (both live).
  bool within(const std::string& guid, const std::string& ancestor) const {
    const Obj* o = live(guid);
    const Obj* a = live(ancestor);
    return o && a && (o == a || below(o->path, a->path));
  }
  std::string next_version() { return "V" + std::to_string(++versions_); }

  void add(const Obj& o) {
    Obj& n = objs_[o.guid] = o;
    n.paths.insert(n.path);
    live_[n.path] = n.guid;
    vacated_.erase(n.path);
  }
  Obj& change(const std::string& guid) { return objs_.at(guid); }
  // The object and everything below it move to path.
  void move(const std::string& guid, const std::string& parent, const std::string& path) {
    const std::string from = objs_.at(guid).path;
    std::vector<std::string> moved;
    for (const auto& kv : live_)
      if (kv.first == from || below(kv.first, from)) moved.push_back(kv.second);
    for (const std::string& g : moved) {
      live_.erase(objs_.at(g).path);
      vacated_.insert(objs_.at(g).path);
    }
    for (const std::string& g : moved) {
      Obj& o = objs_.at(g);
      o.path = path + o.path.substr(from.size());
      o.paths.insert(o.path);
      live_[o.path] = g;
      vacated_.erase(o.path);
    }
    objs_.at(guid).parent = parent;
  }
  void remove(const std::string& guid) {
    Obj& o = objs_.at(guid);
    o.live = false;
    live_.erase(o.path);
    vacated_.insert(o.path);
  }

 private:
  std::string root_;
  std::map<std::string, Obj> objs_;
  std::map<std::string, std::string> live_;
  std::set<std::string> vacated_;
  int versions_ = 0;
};

// ---- operations

enum class Do {
  kAddFile, kAddDir, kNewVersion, kUpdate, kMove, kDelete, kRename, kFlush,
  kHold, kRelease, kFail, kRefuse, kServerRestart, kLibraryRestart
};

// One step. Items are named by object GUID, directories by the GUID of the (new) parent.
struct Op {
  Do what;
  std::string guid;    // the item; for adds the new object's GUID
  std::string parent;  // adds, moves and renames: the (new) parent directory
  std::string name;    // adds, moves and renames: the (new) leaf name
  bool flag = false;   // update: with path and parent; rename: flush_now
  int count = 0;       // deliveries to fail or refuse
};

Op add_file(const std::string& guid, const std::string& parent, const std::string& name) {
  return {Do::kAddFile, guid, parent, name};
}
Op add_dir(const std::string& guid, const std::string& parent, const std::string& name) {
  return {Do::kAddDir, guid, parent, name};
}
Op rename(const std::string& guid, const std::string& parent, const std::string& name, bool flush_now = false) {
  return {Do::kRename, guid, parent, name, flush_now};
}
Op move_by_update(const std::string& guid, const std::string& parent, const std::string& name) {
  return {Do::kMove, guid, parent, name};
}
Op update(const std::string& guid, bool with_place) { return {Do::kUpdate, guid, "", "", with_place}; }
Op remove(const std::string& guid) { return {Do::kDelete, guid, "", ""}; }
Op just(Do what, int count = 0) { return {what, "", "", "", false, count}; }

bool op_on_item(Do d) { return d >= Do::kAddFile && d <= Do::kRename; }

// Whether op can be played on the model: its item live, its destination a free path in a live
// directory, a directory never moved into its own subtree, only empty directories deleted.
bool feasible(const Op& op, const Model& m) {
  if (!op_on_item(op.what)) return true;
  const bool adds = op.what == Do::kAddFile || op.what == Do::kAddDir;
  const Obj* o = m.find(op.guid);
  if (adds ? o != nullptr : (o == nullptr || !o->live || o->guid == m.root())) return false;
  if (op.what == Do::kNewVersion && o->dir) return false;
  if (op.what == Do::kDelete) return !o->dir || m.children(o->guid).empty();
  if (op.what == Do::kUpdate || op.what == Do::kNewVersion) return true;
  const Obj* parent = m.live(op.parent);
  if (parent == nullptr || !parent->dir || op.name.empty()) return false;
  if (m.at(join(parent->path, op.name)) != nullptr) return false;
  return adds || !m.within(op.parent, op.guid);
}

std::string describe(const Op& op, const Model& m) {
  auto path_of = [&](const std::string& g) {
    const Obj* o = m.find(g);
    return o ? o->path : "?";
  };
  const std::string item = path_of(op.guid) + " (" + op.guid + ")";
  const std::string dest = join(path_of(op.parent), op.name);
  const std::string n = std::to_string(op.count);
  switch (op.what) {
    case Do::kAddFile: return "add file " + dest + " (" + op.guid + ")";
    case Do::kAddDir: return "add dir " + dest + " (" + op.guid + ")";
    case Do::kNewVersion: return "new version of " + item;
    case Do::kUpdate: return "update " + item + (op.flag ? " with its path and parent" : " without path and parent");
    case Do::kMove: return "move by update " + item + " -> " + dest;
    case Do::kDelete: return "delete " + item;
    case Do::kRename: return "rename " + item + " -> " + dest + (op.flag ? " flush_now" : "");
    case Do::kFlush: return "flush";
    case Do::kHold: return "create the hook file";
    case Do::kRelease: return "remove the hook file";
    case Do::kFail: return "server fails the next " + n + " transactions";
    case Do::kRefuse: return "server refuses the next " + n + " submissions";
    case Do::kServerRestart: return "server restart, with a flush while it is down";
    case Do::kLibraryRestart: return "library restart";
  }
  return "?";
}

// ---- seeded sequences

enum Pick {
  kPickAdd, kPickMkdir, kPickVersion, kPickUpdate, kPickMove, kPickDelete, kPickRmTree, kPickRename,
  kPickRenameOver, kPickFlush, kPickHold, kPickFault, kPickServerRestart, kPickLibraryRestart, kPicks
};

// How often each kind of step is drawn; a seed's profile is chosen by the seed.
struct Profile {
  const char* name;
  int weight[kPicks];
};
const Profile kProfiles[] = {
    //                              add dir ver upd mov del rmr ren ovr flu hld flt srv lib
    {"renames",                    {28, 12,  6,  6,  4,  8,  2, 28, 10,  8,  4,  2,  1,  2}},
    {"moves and versions",         {28, 10, 16, 16, 16,  8,  2, 10,  4,  8,  4,  2,  1,  2}},
    {"held and failed deliveries", {24,  8,  6,  6,  6, 10,  2, 16,  6, 12, 16,  6,  2,  4}},
    {"restarts",                   {24,  8,  6,  6,  6, 16,  4, 12,  6, 10, 10,  2,  1,  8}},
};
const Profile& profile_of(uint32_t seed) { return kProfiles[seed % (sizeof kProfiles / sizeof kProfiles[0])]; }

// Draws the next step from the model. Follow-ups come first: the rename of a rename-over (whose
// target was deleted the step before), a rename back, the next delete of an rm -r, the removal of
// a hook file that has been there long enough.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed), profile_(profile_of(seed)) {}

  Op next(const Model& m) {
    if (held_for_ > 0 && --held_for_ == 0) queued_.push_back(just(Do::kRelease));
    while (!queued_.empty()) {
      Op op = queued_.front();
      queued_.pop_front();
      if (feasible(op, m)) return op;
    }
    for (int tries = 0; tries < 50; ++tries)
      if (std::optional<Op> op = pick(draw(), m)) return *op;
    return just(Do::kFlush);
  }

 private:
  int below_n(size_t n) { return std::uniform_int_distribution<int>(0, static_cast<int>(n) - 1)(rng_); }
  bool chance(int percent) { return below_n(100) < percent; }
  template <typename T>
  const T& any(const std::vector<T>& v) { return v[below_n(v.size())]; }
  Pick draw() {
    std::discrete_distribution<int> d(std::begin(profile_.weight), std::end(profile_.weight));
    return static_cast<Pick>(d(rng_));
  }
  std::string fresh(const char* prefix) { return prefix + std::to_string(++names_); }

  std::vector<const Obj*> items(const Model& m, int dirs) const {  // dirs: 0 files, 1 dirs, 2 both
    std::vector<const Obj*> out;
    for (const Obj* o : m.objects(true))
      if (o->guid != m.root() && (dirs == 2 || o->dir == (dirs == 1))) out.push_back(o);
    return out;
  }
  const Obj* any_dir(const Model& m) {
    std::vector<const Obj*> dirs = items(m, 1);
    return dirs.empty() || chance(35) ? m.live(m.root()) : any(dirs);
  }
  // A name for a new item in dir: often one a vacated path of dir had, so paths get reused.
  std::string name_in(const Model& m, const Obj& dir, const char* prefix) {
    std::vector<std::string> reusable;
    for (const std::string& p : m.vacated())
      if (m.at(p.substr(0, std::max<size_t>(p.rfind('/'), 1))) == &dir && m.at(p) == nullptr) reusable.push_back(p);
    if (!reusable.empty() && chance(40)) return leaf(any(reusable));
    return fresh(prefix);
  }

  std::optional<Op> pick(Pick p, const Model& m) {
    switch (p) {
      case kPickAdd: case kPickMkdir: return pick_add(m, p == kPickMkdir);
      case kPickVersion: return pick_item(m, 0, Do::kNewVersion);
      case kPickUpdate: return pick_update(m);
      case kPickMove: return pick_move(m);
      case kPickDelete: return pick_delete(m);
      case kPickRmTree: return pick_rm_tree(m);
      case kPickRename: return pick_rename(m);
      case kPickRenameOver: return pick_rename_over(m);
      case kPickFlush: return just(Do::kFlush);
      case kPickHold: return pick_hold();
      case kPickFault: return pick_fault();
      case kPickServerRestart: return just(Do::kServerRestart);
      case kPickLibraryRestart: return just(Do::kLibraryRestart);
      case kPicks: break;
    }
    return std::nullopt;
  }
  std::optional<Op> checked(Op op, const Model& m) { return feasible(op, m) ? std::optional<Op>(op) : std::nullopt; }

  std::optional<Op> pick_add(const Model& m, bool dir) {
    if (m.objects(true).size() >= kMaxLive) return std::nullopt;
    const Obj* parent = any_dir(m);
    Op op = dir ? add_dir(fresh("O"), parent->guid, name_in(m, *parent, "d"))
                : add_file(fresh("O"), parent->guid, name_in(m, *parent, "f"));
    return checked(op, m);
  }
  std::optional<Op> pick_item(const Model& m, int dirs, Do what) {
    std::vector<const Obj*> v = items(m, dirs);
    if (v.empty()) return std::nullopt;
    return checked({what, any(v)->guid, "", ""}, m);
  }
  std::optional<Op> pick_update(const Model& m) {
    std::optional<Op> op = pick_item(m, 2, Do::kUpdate);
    if (op) op->flag = chance(50);
    return op;
  }
  std::optional<Op> pick_move(const Model& m) {
    std::vector<const Obj*> files = items(m, 0);
    if (files.empty()) return std::nullopt;
    const Obj* f = any(files);
    const Obj* to = any_dir(m);
    if (to->guid == f->parent) return std::nullopt;
    return checked(move_by_update(f->guid, to->guid, leaf(f->path)), m);
  }
  std::optional<Op> pick_delete(const Model& m) {
    std::vector<const Obj*> v = items(m, 2);
    if (v.empty()) return std::nullopt;
    return checked(remove(any(v)->guid), m);
  }
  // rm -r: everything below the directory, deepest first, then the directory.
  std::optional<Op> pick_rm_tree(const Model& m) {
    std::vector<const Obj*> dirs = items(m, 1);
    if (dirs.empty()) return std::nullopt;
    const Obj* d = any(dirs);
    std::vector<const Obj*> tree;
    for (const Obj* o : m.objects(true))
      if (below(o->path, d->path)) tree.push_back(o);
    std::sort(tree.begin(), tree.end(), [](const Obj* a, const Obj* b) { return a->path > b->path; });
    for (const Obj* o : tree) queued_.push_back(remove(o->guid));
    queued_.push_back(remove(d->guid));
    Op first = queued_.front();
    queued_.pop_front();
    return first;
  }
  std::optional<Op> pick_rename(const Model& m) {
    std::vector<const Obj*> v = items(m, 2);
    if (v.empty()) return std::nullopt;
    const Obj* x = any(v);
    const Obj* to = chance(50) ? m.live(x->parent) : any_dir(m);
    std::string name = chance(20) ? leaf(x->path) + "~" : name_in(m, *to, x->dir ? "d" : "f");
    std::optional<Op> op = checked(rename(x->guid, to->guid, name, chance(20)), m);
    if (op && chance(30)) queued_.push_back(rename(x->guid, x->parent, leaf(x->path), chance(20)));
    return op;
  }
  // mv x t over an existing t: the file server deletes t, then renames x onto its path.
  std::optional<Op> pick_rename_over(const Model& m) {
    std::vector<const Obj*> v = items(m, 2);
    if (v.size() < 2) return std::nullopt;
    const Obj* x = any(v);
    const Obj* t = any(v);
    if (t == x || t->dir != x->dir || (t->dir && !m.children(t->guid).empty()) || m.within(t->parent, x->guid))
      return std::nullopt;
    queued_.push_back(rename(x->guid, t->parent, leaf(t->path), chance(20)));
    return remove(t->guid);
  }
  // Not while the hook file is there: such a fault is met by the flush thread's delivery once the
  // file goes, and a flush() left waiting for that thread ends the run as a hang; faults met by a
  // caller's delivery let more sequences run to their end.
  std::optional<Op> pick_fault() {
    if (held_for_ > 0) return std::nullopt;
    const Do what = chance(50) ? Do::kFail : Do::kRefuse;
    const int count = chance(90) ? 1 : 2;
    return just(what, count);
  }
  std::optional<Op> pick_hold() {
    if (held_for_ > 0) return std::nullopt;
    held_for_ = 2 + below_n(5);
    return just(Do::kHold);
  }

  std::mt19937 rng_;
  const Profile& profile_;
  std::deque<Op> queued_;
  int held_for_ = 0;  // steps until the hook file is removed; 0 while there is none
  int names_ = 0;
};

// ---- the child's side: its log, the watchdog, the share

// The record of one run in two files of the run's directory, which the parent reads: "ops", a line
// per step and per note, and "failures", a line per mismatch. Each line starts with its step.
class RunLog {
 public:
  explicit RunLog(const std::string& dir)
      : ops_(open((dir + "/ops").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)),
        failures_(open((dir + "/failures").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644)) {}
  ~RunLog() {
    close(ops_);
    close(failures_);
  }
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  void begin(size_t step, const std::string& op) {
    step_ = step;
    put(ops_, op);
  }
  void note(const std::string& text) { put(ops_, "    " + text); }
  // Of the current step; also called from the watchdog's thread.
  void failure(const std::string& text) { put(failures_, text); }

 private:
  void put(int fd, std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    text = std::to_string(step_.load()) + "\t" + text + "\n";
    // One append per line, so lines of the two threads never interleave; a lost line only
    // shortens the report.
    (void)!write(fd, text.data(), text.size());
  }
  int ops_, failures_;
  std::atomic<size_t> step_{0};
};

// Ends the child, after a failure line, when a library call has not returned within kCallSeconds:
// a hang is reported with the call that hung instead of being waited out.
class Watchdog {
 public:
  explicit Watchdog(RunLog& log) : log_(log), thread_([this] { watch(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  int call(const std::string& what, const std::function<int()>& f) {
    arm(what);
    int r = f();
    arm("");
    return r;
  }

 private:
  void arm(const std::string& what) {
    {
      std::lock_guard<std::mutex> l(mu_);
      what_ = what;
      ++seq_;
      deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(kCallSeconds);
    }
    cv_.notify_all();
  }
  void watch() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      if (what_.empty()) {
        cv_.wait(l);
        continue;
      }
      const uint64_t seq = seq_;
      if (!cv_.wait_until(l, deadline_, [&] { return stop_ || seq_ != seq; })) {
        log_.failure("hang: " + what_ + " had not returned after " + std::to_string(kCallSeconds) + " s");
        _exit(kExitHung);
      }
    }
  }

  RunLog& log_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string what_;  // the call running; empty when none (guarded by mu_)
  uint64_t seq_ = 0;  // guarded by mu_
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_
  bool stop_ = false;                               // guarded by mu_
  std::thread thread_;
};

// One share: the fixture's reference server, host configuration and hook file, and the interface
// object, made so that deliveries happen only when asked for.
class Share : public ShareFixture {
 public:
  explicit Share(Watchdog& dog) : dog_(dog) {
    SetUp();
    start_library();
  }
  ~Share() override {
    hold(false);
    dog_.call("~index_iface()", [&] {
      iface_.reset();
      return 0;
    });
  }
  void TestBody() override {}

  static std::string root() { return root_guid(); }
  static std::string root_version() { return iiface_server::Store::root_version_guid(kSubclient); }

  index_iface& iface() { return *iface_; }
  iiface_server::Controls& controls() { return server().controls(); }
  bool held() const { return access(hook_file_.c_str(), F_OK) == 0; }
  bool set_aside_any() const { return !set_aside_folders().empty(); }
  void hold(bool on) {
    if (on) write_text(hook_file_, "");
    else unlink(hook_file_.c_str());  // absent already is as good
  }
  // A new interface object on the same index root, as after a crash or a stop: init replays the
  // journals. Armed faults are cleared first, since an init whose delivery fails does not start.
  void restart_library() {
    controls().reset();
    dog_.call("~index_iface()", [&] {
      iface_.reset();
      return 0;
    });
    start_library();
  }
  // A delivery lost to a server restart: the server stops, the library flushes, the server comes
  // back on the same data directory and port. flush()'s answer.
  int flush_with_server_down() {
    server_->stop();
    int r = dog_.call("flush() while the server is down", [&] { return iface_->flush(); });
    server_->restart();
    return r;
  }
  // Whether a move of the object from one path to another has not reached the index: the index
  // holds the object nowhere, or at the old path but not at the new one.
  bool undelivered(const std::string& guid, const std::string& from, const std::string& to) {
    bool any = false, at_from = false, at_to = false;
    for (const auto& it : stored_versions(guid)) {
      any = true;
      at_from |= it.full_path == content_path(from);
      at_to |= it.full_path == content_path(to);
    }
    return !any || (at_from && !at_to);
  }

 private:
  void start_library() {
    iface_ = make_iface(1000000, 0);
    int r = dog_.call("init()", [&] { return iface_->init(); });
    if (r != 0) throw std::runtime_error("init() answered " + std::to_string(r));
  }

  Watchdog& dog_;
  std::unique_ptr<index_iface> iface_;
};

// ---- the checks

// What a step touched: its directories are browsed, and its vacated paths and deleted objects are
// always among those asked for.
struct Touched {
  std::set<std::string> dirs;   // object GUIDs
  std::set<std::string> paths;  // paths vacated or filled
  std::set<std::string> guids;  // objects deleted
};

// The namespace to hold the library to: the model now, or the model as it was just before the
// last rename, asked for at a time before it. The past view leaves out objects with more than one
// version and their paths: the index keeps older versions where they were, with neither the later
// moves nor the deletion of the current version.
struct View {
  const Model& model;
  long long before_time = 0;  // seconds; 0 asks for now
  std::set<std::string> skip_guids, skip_paths;
  bool now() const { return before_time == 0; }
  std::string label() const { return now() ? "now" : "before_time " + std::to_string(before_time); }
  index_iface_browse_fields fields() const {
    index_iface_browse_fields f;
    f.before_time = before_time;
    return f;
  }
};

std::string kind_of(uint32_t mode) {
  switch (mode & kTypeBits) {
    case kDirMode & kTypeBits: return "dir";
    case kFileMode & kTypeBits: return "file";
    default: return "mode " + std::to_string(mode);
  }
}

// The parts of a found record that are compared: identity and kind, the version only now.
std::string by_path_text(const std::string& guid, const std::string& version, uint32_t mode, bool now) {
  return guid + (now ? " " + version : "") + " " + kind_of(mode);
}
std::string by_guid_text(const std::string& path, const std::string& version, uint32_t mode, bool now) {
  return path + (now ? " " + version : "") + " " + kind_of(mode);
}

// Asks the library and appends one line per answer that differs from the view.
class Checker {
 public:
  Checker(index_iface& iface, Watchdog& dog, std::mt19937& rng, std::vector<std::string>& out)
      : iface_(iface), dog_(dog), rng_(rng), out_(out) {}

  void finds(const View& v, const Touched& t) {
    for (const Obj* o : v.model.objects(true)) {
      if (!v.skip_paths.count(o->path)) find_path(v, o->path, o);
      if (!v.skip_guids.count(o->guid)) find_guid(v, o->guid, o);
    }
    for (const std::string& g : sample(deleted(v), t.guids)) find_guid(v, g, nullptr);
    for (const std::string& p : sample(vacated(v), t.paths)) find_path(v, p, nullptr);
  }

  // still_valid, when given, says after each browse whether the view still holds (a browse may
  // deliver what it finds pending); the answer of a browse after which it does not is dropped.
  void browses(const View& v, const Touched& t, const std::function<bool()>& still_valid) {
    std::set<std::string> dirs = t.dirs;
    dirs.insert(v.model.root());
    for (const std::string& g : dirs) {
      const Obj* d = v.model.live(g);
      if (d == nullptr || !d->dir) continue;
      for (bool by_guid : {true, false}) {
        std::optional<std::string> m = browse(v, *d, by_guid);
        if (still_valid && !still_valid()) return;
        if (m) out_.push_back(*m);
      }
    }
  }

 private:
  std::vector<std::string> deleted(const View& v) const {
    std::vector<std::string> out;
    for (const Obj* o : v.model.objects(false))
      if (!v.skip_guids.count(o->guid)) out.push_back(o->guid);
    return out;
  }
  std::vector<std::string> vacated(const View& v) const {
    std::vector<std::string> out;
    for (const std::string& p : v.model.vacated())
      if (!v.skip_paths.count(p)) out.push_back(p);
    return out;
  }
  // The touched ones that the pool holds, and up to kSample more drawn from it.
  std::vector<std::string> sample(std::vector<std::string> pool, const std::set<std::string>& touched) {
    std::vector<std::string> out;
    for (const std::string& s : pool)
      if (touched.count(s)) out.push_back(s);
    std::shuffle(pool.begin(), pool.end(), rng_);
    for (size_t i = 0; i < pool.size() && i < kSample; ++i)
      if (!touched.count(pool[i])) out.push_back(pool[i]);
    return out;
  }

  void find_path(const View& v, const std::string& path, const Obj* want) {
    index_iface_browse_fields f = v.fields();
    f.path = path.c_str();
    index_iface_props got;
    const std::string call = "find_by_path(\"" + path + "\") " + v.label();
    int r = dog_.call(call, [&] { return iface_.find_by_path(f, got); });
    std::string expected = want ? "0 " + by_path_text(want->guid, want->version, want->mode(), v.now()) : "2";
    std::string answered = r == 0 ? "0 " + by_path_text(got.object_guid, got.version_guid, got.mode, v.now())
                                  : std::to_string(r);
    if (expected != answered) out_.push_back(call + ": expected " + expected + ", answered " + answered);
  }
  void find_guid(const View& v, const std::string& guid, const Obj* want) {
    index_iface_browse_fields f = v.fields();
    f.object_guid = guid.c_str();
    index_iface_props got;
    const std::string call = "find_by_guid(" + guid + ") " + v.label();
    int r = dog_.call(call, [&] { return iface_.find_by_guid(f, got); });
    std::string expected = want ? "0 " + by_guid_text(want->path, want->version, want->mode(), v.now()) : "2";
    std::string answered =
        r == 0 ? "0 " + by_guid_text(got.path, got.version_guid, got.mode, v.now()) : std::to_string(r);
    if (expected != answered) out_.push_back(call + ": expected " + expected + ", answered " + answered);
  }

  // The children of dir, by its GUID or by its path, against the view's: the same set of
  // (object GUID, path), nothing else.
  std::optional<std::string> browse(const View& v, const Obj& dir, bool by_guid) {
    index_iface_browse_fields f = v.fields();
    if (by_guid) f.object_guid = dir.guid.c_str();
    else f.path = dir.path.c_str();
    const std::string call =
        (by_guid ? "browse_by_guid(" + dir.guid + ")" : "browse_by_path(\"" + dir.path + "\")") + " " + v.label();
    std::list<index_iface_props*> items;
    int r = dog_.call(call, [&] { return by_guid ? iface_.browse_by_guid(f, items) : iface_.browse_by_path(f, items); });
    std::multiset<std::string> got, want;
    for (const index_iface_props* p : items)
      if (!v.skip_guids.count(p->object_guid)) got.insert(p->object_guid + " " + p->path);
    iface_.delete_browse_memory(items);
    for (const Obj* c : v.model.children(dir.guid))
      if (!v.skip_guids.count(c->guid)) want.insert(c->guid + " " + c->path);
    if (r != 0) return call + ": answered " + std::to_string(r) + ", expected 0 " + list(want);
    if (got == want) return std::nullopt;
    std::multiset<std::string> missing, extra;
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::inserter(missing, missing.end()));
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::inserter(extra, extra.end()));
    return call + ": missing " + list(missing) + ", not expected " + list(extra);
  }
  static std::string list(const std::multiset<std::string>& s) {
    std::string out = "[";
    for (const std::string& e : s) out += (out.size() > 1 ? ", " : "") + e;
    return out + "]";
  }

  index_iface& iface_;
  Watchdog& dog_;
  std::mt19937& rng_;
  std::vector<std::string>& out_;
};

// ---- one run

struct HandCase {
  const char* name;
  std::vector<Op> ops;
};

struct Job {
  uint32_t seed = 0;                // the generator's seed, when hand is null
  const HandCase* hand = nullptr;
  size_t steps = 0;                 // steps to play at most
};

// Plays a job's steps against the share and the model, checking after every step.
class Runner {
 public:
  Runner(const Job& job, RunLog& log, Watchdog& dog)
      : job_(job), log_(log), dog_(dog), share_(dog), model_(Share::root(), Share::root_version()),
        sample_rng_(job.seed) {
    if (job.hand == nullptr) gen_.emplace(job.seed);
  }

  void play() {
    const long long base = static_cast<long long>(time(nullptr)) - kClockLead;
    for (step_ = 1; step_ <= job_.steps; ++step_) {
      std::optional<Op> op = next_op();
      if (!op) break;
      clock_ = base + static_cast<long long>(step_) * kStepSeconds;
      log_.begin(step_, describe(*op, model_));
      if (!feasible(*op, model_)) {
        log_.note("not played: the model does not allow it");
        continue;
      }
      Touched touched = apply(*op);
      // Refused often enough, a generation is set aside with its changes, which the model does not
      // follow: from then on what the index holds no longer answers to it.
      if (share_.set_aside_any()) {
        log_.note(kSetAsideNote);
        break;
      }
      check(std::move(touched));
    }
  }

 private:
  struct PathChange {
    std::string guid, from, to;
  };
  // The model just before the last rename, and the path changes since (that rename first).
  struct Snapshot {
    Model model;
    long long before_time;
    std::vector<PathChange> changes;
  };

  std::optional<Op> next_op() {
    if (gen_) return gen_->next(model_);
    if (step_ > job_.hand->ops.size()) return std::nullopt;
    return job_.hand->ops[step_ - 1];
  }
  int call(const std::string& what, const std::function<int()>& f) {
    int r = dog_.call(what, f);
    if (r != 0) log_.note(what + " answered " + std::to_string(r));
    return r;
  }
  index_iface& lib() { return share_.iface(); }
  int64_t size_now() const { return static_cast<int64_t>(step_) * 100 + 1; }
  // The item's whole current record, stamped with the clock.
  index_iface_props record(const Obj& o) const {
    index_iface_props p;
    p.path = o.path;
    p.object_guid = o.guid;
    p.version_guid = o.version;
    p.parent_guid = o.parent;
    p.mode_valid = true;
    p.mode = o.mode();
    p.size = o.size;
    p.mtime = o.mtime;
    p.ctime = o.ctime;
    p.vtime = index_iface_sec_to_ns(clock_);
    return p;
  }

  Touched apply(const Op& op) {
    auto flush = [&] { return lib().flush(); };
    switch (op.what) {
      case Do::kAddFile: case Do::kAddDir: return add(op);
      case Do::kNewVersion: return new_version(op);
      case Do::kUpdate: return update(op);
      case Do::kMove: return move(op);
      case Do::kDelete: return remove_item(op);
      case Do::kRename: return rename_item(op);
      case Do::kFlush: log_.note("flush() answered " + std::to_string(dog_.call("flush()", flush))); break;
      case Do::kHold: share_.hold(true); break;
      case Do::kRelease: share_.hold(false); break;
      case Do::kFail: share_.controls().fail_transactions(op.count, 4); break;
      case Do::kRefuse: share_.controls().refuse_transactions(op.count); break;
      case Do::kServerRestart: log_.note("flush() answered " + std::to_string(share_.flush_with_server_down())); break;
      case Do::kLibraryRestart:
        log_.note(share_.held() ? "deliveries held back by the hook file" : "no hook file");
        share_.restart_library();
        break;
    }
    return {};
  }

  Touched add(const Op& op) {
    Obj o;
    o.guid = op.guid;
    o.version = model_.next_version();
    o.parent = op.parent;
    o.path = join(model_.find(op.parent)->path, op.name);
    o.dir = op.what == Do::kAddDir;
    o.size = o.dir ? 0 : size_now();
    o.mtime = o.ctime = clock_;
    if (call("add_item", [&] { return lib().add_item(record(o)); }) == 0) model_.add(o);
    return {{o.parent}, {o.path}, {}};
  }
  Touched new_version(const Op& op) {
    Obj o = *model_.live(op.guid);
    o.version = model_.next_version();
    o.size = size_now();
    o.mtime = o.ctime = clock_;
    ++o.versions;
    if (call("add_item", [&] { return lib().add_item(record(o)); }) == 0) model_.change(o.guid) = o;
    return {{o.parent}, {}, {}};
  }
  Touched update(const Op& op) {
    const Obj& o = *model_.live(op.guid);
    index_iface_props p;
    p.object_guid = o.guid;
    p.version_guid = o.version;
    p.size = size_now();
    p.mtime = clock_;
    p.vtime = index_iface_sec_to_ns(clock_);
    if (op.flag) {
      p.path = o.path;
      p.parent_guid = o.parent;
    }
    if (call("update_item", [&] { return lib().update_item(p); }) == 0) {
      model_.change(o.guid).size = p.size;
      model_.change(o.guid).mtime = p.mtime;
    }
    return {};
  }
  Touched move(const Op& op) {
    const Obj o = *model_.live(op.guid);
    index_iface_props p;
    p.object_guid = o.guid;
    p.version_guid = o.version;
    p.parent_guid = op.parent;
    p.path = join(model_.find(op.parent)->path, op.name);
    p.ctime = clock_;
    p.vtime = index_iface_sec_to_ns(clock_);
    if (call("update_item", [&] { return lib().update_item(p); }) == 0) {
      model_.move(o.guid, op.parent, p.path);
      model_.change(o.guid).ctime = clock_;
      if (snap_) snap_->changes.push_back({o.guid, o.path, p.path});
    }
    return {{o.parent, op.parent}, {o.path, p.path}, {}};
  }
  Touched remove_item(const Op& op) {
    const Obj o = *model_.live(op.guid);
    index_iface_props p;
    p.object_guid = o.guid;
    p.version_guid = o.version;
    p.parent_guid = o.parent;
    p.path = o.path;
    p.mode_valid = true;
    p.mode = o.mode();
    p.vtime = index_iface_sec_to_ns(clock_);
    p.dtime = clock_;
    if (call("delete_item", [&] { return lib().delete_item(p); }) == 0) model_.remove(o.guid);
    return {{o.parent}, {o.path}, {o.guid}};
  }
  Touched rename_item(const Op& op) {
    const Obj o = *model_.live(op.guid);
    index_iface_props p = record(o);
    p.path = join(model_.find(op.parent)->path, op.name);
    p.parent_guid = op.parent;
    p.ctime = clock_;
    Snapshot before{model_, clock_ - kBeforeRename, {{o.guid, o.path, p.path}}};
    if (call("rename_item", [&] { return lib().rename_item(p, o.parent, o.path, op.flag); }) == 0) {
      model_.move(o.guid, op.parent, p.path);
      model_.change(o.guid).ctime = clock_;
      snap_.emplace(std::move(before));
    }
    Touched t{{o.parent, op.parent}, {o.path, p.path}, {}};
    if (o.dir) t.dirs.insert(o.guid);
    return t;
  }

  // The past view is asked for only while every path change since the last rename is undelivered.
  bool past_valid() {
    if (!snap_) return false;
    for (const PathChange& c : snap_->changes)
      if (!share_.undelivered(c.guid, c.from, c.to)) return false;
    return true;
  }
  std::optional<View> past_view() {
    if (!past_valid()) return std::nullopt;
    View v{snap_->model, snap_->before_time, {}, {}};
    for (bool live : {true, false}) {
      for (const Obj* o : model_.objects(live)) {
        if (o->versions < 2) continue;
        v.skip_guids.insert(o->guid);
        v.skip_paths.insert(o->paths.begin(), o->paths.end());
      }
    }
    return v;
  }

  void check(Touched t) {
    std::vector<std::string> out;
    Checker c(lib(), dog_, sample_rng_, out);
    std::optional<View> past = past_view();
    View now{model_, 0, {}, {}};
    c.finds(now, t);
    if (past) {
      Touched at_past = t;
      at_past.paths.insert(snap_->changes.front().to);
      c.finds(*past, at_past);
      c.browses(*past, t, [&] { return past_valid(); });
    }
    c.browses(now, t, nullptr);
    for (const std::string& m : out) log_.failure(m);
  }

  const Job& job_;
  RunLog& log_;
  Watchdog& dog_;
  Share share_;
  Model model_;
  std::optional<Generator> gen_;
  std::optional<Snapshot> snap_;
  std::mt19937 sample_rng_;
  size_t step_ = 0;
  long long clock_ = 0;  // seconds
};

// The body of a child: plays the job with its log in dir. The exit code: 0 when every step was
// played (mismatches are in the log), kExitHung from the watchdog, kExitBroke when the run could
// not go on.
int child_main(const Job& job, const std::string& dir) {
  setenv("TMPDIR", dir.c_str(), 1);  // the share's directories go where the parent cleans up
  // A run of restarts and failed deliveries takes some 0.15 s a step on a loaded machine.
  alarm(kChildSeconds * static_cast<unsigned>(std::max<size_t>(1, (job.steps + kBackstopSteps - 1) / kBackstopSteps)));
  RunLog log(dir);
  try {
    Watchdog dog(log);
    Runner run(job, log, dog);
    run.play();
    return 0;
  } catch (const std::exception& e) {
    log.failure(std::string("the run could not go on: ") + e.what());
  } catch (...) {
    log.failure("the run could not go on: an exception that is not a std::exception");
  }
  return kExitBroke;  // nothing may unwind out of the child into the test program's frames
}

// ---- the parent's side

struct Outcome {
  int code = 0;  // the child's exit code, or 128 + the signal that ended it
  std::vector<std::pair<size_t, std::string>> ops;      // (step, line) of steps and notes
  std::map<size_t, std::vector<std::string>> failures;  // step -> mismatches
  bool passed() const { return code == 0 && failures.empty(); }
  bool ended_at_set_aside() const {
    return !ops.empty() && ops.back().second.find(kSetAsideNote) != std::string::npos;
  }
  size_t first_failure() const { return failures.empty() ? 0 : failures.begin()->first; }
};

std::vector<std::pair<size_t, std::string>> read_lines(const std::string& path) {
  std::vector<std::pair<size_t, std::string>> out;
  std::istringstream in(read_text(path));
  std::string line;
  while (std::getline(in, line)) {
    size_t tab = line.find('\t');
    if (tab != std::string::npos) out.emplace_back(std::stoul(line.substr(0, tab)), line.substr(tab + 1));
  }
  return out;
}

Outcome read_outcome(const std::string& dir, int status) {
  Outcome o;
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.ops = read_lines(dir + "/ops");
  for (auto& f : read_lines(dir + "/failures")) o.failures[f.first].push_back(f.second);
  if (o.code != 0 && o.failures.empty()) {
    const size_t last = o.ops.empty() ? 0 : o.ops.back().first;
    o.failures[last].push_back("the run ended with code " + std::to_string(o.code) + " during this step");
  }
  return o;
}

// Runs jobs in child processes, several per core: a run spends most of its time waiting for the
// library's and the server's threads. done(id, outcome) is called as each ends and may add jobs.
class Pool {
 public:
  size_t add(const Job& job) {
    queued_.emplace_back(next_id_, job);
    return next_id_++;
  }
  void run(const std::function<void(size_t, Outcome)>& done) {
    const size_t width = 3 * std::max(1u, std::thread::hardware_concurrency());
    while (!queued_.empty() || !running_.empty()) {
      while (!queued_.empty() && running_.size() < width) start();
      int status = 0;
      pid_t pid = waitpid(-1, &status, 0);
      if (pid < 0 && errno == EINTR) continue;
      if (pid < 0) throw std::runtime_error("waitpid failed");
      auto it = running_.find(pid);
      if (it == running_.end()) continue;  // not one of ours
      Outcome o = read_outcome(it->second.dir->path(), status);
      const size_t id = it->second.id;
      running_.erase(it);
      done(id, std::move(o));
    }
  }

 private:
  struct Child {
    size_t id;
    std::unique_ptr<TempDir> dir;
  };
  void start() {
    auto [id, job] = queued_.front();
    queued_.pop_front();
    auto dir = std::make_unique<TempDir>();
    fflush(nullptr);  // the child must not write out the parent's buffers again
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) _exit(child_main(job, dir->path()));
    running_[pid] = Child{id, std::move(dir)};
  }

  std::deque<std::pair<size_t, Job>> queued_;
  std::map<pid_t, Child> running_;
  size_t next_id_ = 0;
};

Outcome run_one(const Job& job) {
  Pool pool;
  pool.add(job);
  Outcome out;
  pool.run([&](size_t, Outcome o) { out = std::move(o); });
  return out;
}

// The steps up to and including upto, notes indented below their step.
std::string steps_report(const Outcome& o, size_t upto) {
  std::ostringstream s;
  for (const auto& line : o.ops) {
    if (line.first > upto) break;
    if (line.second.rfind("    ", 0) == 0) s << "        " << line.second.substr(4) << "\n";
    else s << "  " << std::setw(3) << line.first << "  " << line.second << "\n";
  }
  return s.str();
}

// Every mismatch of the step (at most 25).
std::string step_failures(const Outcome& o, size_t step) {
  std::ostringstream s;
  auto it = o.failures.find(step);
  if (it == o.failures.end()) return "";
  const std::vector<std::string>& f = it->second;
  s << "first mismatch at step " << step << ": " << f.front() << "\n";
  const size_t shown = std::min<size_t>(f.size(), 25);
  for (size_t i = 1; i < shown; ++i) s << "  also: " << f[i] << "\n";
  if (f.size() > shown) s << "  and " << f.size() - shown << " more\n";
  return s.str();
}

// The first mismatch of each failing step after from.
std::string later_failures(const Outcome& o, size_t from) {
  std::ostringstream s;
  size_t shown = 0, more = 0;
  for (const auto& f : o.failures) {
    if (f.first <= from) continue;
    if (shown++ < 12) s << "  step " << f.first << ": " << f.second.front() << "\n";
    else ++more;
  }
  if (more) s << "  and " << more << " more failing steps\n";
  return s.str();
}

struct Settings {
  std::vector<uint32_t> seeds;
  size_t steps = 60;
};

size_t env_number(const char* name, size_t fallback) {
  const char* v = getenv(name);
  return v && *v ? std::stoul(v) : fallback;
}

// IIFACE_MODEL_SEED=N plays one seed; otherwise IIFACE_MODEL_RUNS seeds from IIFACE_MODEL_FIRST
// (1 unless set), so that a long search can go on past the seeds an earlier one played.
// IIFACE_MODEL_STEPS is the length of each sequence.
Settings settings() {
  Settings s;
  s.steps = env_number("IIFACE_MODEL_STEPS", 60);
  if (getenv("IIFACE_MODEL_SEED")) {
    s.seeds.push_back(static_cast<uint32_t>(env_number("IIFACE_MODEL_SEED", 1)));
  } else {
    const size_t first = env_number("IIFACE_MODEL_FIRST", 1);
    for (size_t i = 0; i < env_number("IIFACE_MODEL_RUNS", 48); ++i)
      s.seeds.push_back(static_cast<uint32_t>(first + i));
  }
  return s;
}

// One seed: its full run and, when that fails, the shortest prefix found to fail when played from
// scratch. Every step is checked, so the full run's first failing step is the candidate; fresh runs
// of that many steps and of one step less confirm it. A shorter run that fails as well (a fault
// that depends on timing) moves the candidate to its own first failure.
struct SeedRun {
  uint32_t seed = 0;
  Outcome full;
  size_t prefix = 0;
  std::optional<Outcome> at, shorter;
  bool reproduced = false;
};

class SeedRuns {
 public:
  SeedRuns(const std::vector<uint32_t>& seeds, size_t steps) : runs_(seeds.size()) {
    for (size_t i = 0; i < seeds.size(); ++i) {
      runs_[i].seed = seeds[i];
      roles_[pool_.add({seeds[i], nullptr, steps})] = {i, kFull};
    }
  }
  const std::vector<SeedRun>& run() {
    pool_.run([&](size_t id, Outcome o) { done(roles_.at(id), std::move(o)); });
    return runs_;
  }

 private:
  enum Role { kFull, kAt, kShorter };
  void done(std::pair<size_t, Role> role, Outcome o) {
    SeedRun& r = runs_[role.first];
    if (role.second == kFull) {
      r.full = std::move(o);
      if (!r.full.passed()) confirm(role.first, r.full.first_failure());
      return;
    }
    (role.second == kAt ? r.at : r.shorter) = std::move(o);
    if (!r.at || (r.prefix > 1 && !r.shorter)) return;
    if (r.shorter && !r.shorter->passed()) {
      confirm(role.first, r.shorter->first_failure());
      return;
    }
    r.reproduced = !r.at->passed();
  }
  void confirm(size_t i, size_t prefix) {
    SeedRun& r = runs_[i];
    r.prefix = prefix;
    r.at.reset();
    r.shorter.reset();
    roles_[pool_.add({r.seed, nullptr, prefix})] = {i, kAt};
    if (prefix > 1) roles_[pool_.add({r.seed, nullptr, prefix - 1})] = {i, kShorter};
  }

  std::vector<SeedRun> runs_;
  Pool pool_;
  std::map<size_t, std::pair<size_t, Role>> roles_;  // job id -> (run, role)
};

std::string seed_report(const SeedRun& f, size_t steps) {
  std::ostringstream s;
  s << "seed " << f.seed << " (profile \"" << profile_of(f.seed).name << "\"): ";
  if (f.reproduced) {
    s << "the first " << f.prefix << " steps fail when played from scratch"
      << (f.prefix > 1 ? ", the first " + std::to_string(f.prefix - 1) + " pass" : "") << " (IIFACE_MODEL_SEED="
      << f.seed << " IIFACE_MODEL_STEPS=" << f.prefix << " plays them)\n"
      << steps_report(*f.at, f.prefix) << step_failures(*f.at, f.at->first_failure());
  } else {
    s << "failed at step " << f.full.first_failure() << " of the full run, but a fresh run of that prefix passed\n"
      << steps_report(f.full, f.full.first_failure()) << step_failures(f.full, f.full.first_failure());
  }
  std::string later = later_failures(f.full, f.full.first_failure());
  if (!later.empty()) s << "later failing steps of the full " << steps << "-step run:\n" << later;
  return s.str();
}

TEST(namespace_model, seeded_sequences_answer_as_the_model) {
  const Settings s = settings();
  std::cout << "seeds " << s.seeds.front() << ".." << s.seeds.back() << ", " << s.steps << " steps each"
            << std::endl;
  SeedRuns runs(s.seeds, s.steps);
  std::ostringstream summary;
  size_t set_aside = 0;
  for (const SeedRun& r : runs.run()) {
    if (r.full.ended_at_set_aside()) ++set_aside;
    if (r.full.passed()) continue;
    ADD_FAILURE() << seed_report(r, s.steps);
    const Outcome& o = r.reproduced ? *r.at : r.full;
    summary << "seed " << r.seed << " fails at step " << o.first_failure() << ": "
            << o.failures.at(o.first_failure()).front() << "\n";
  }
  if (set_aside)
    summary << set_aside << " of " << s.seeds.size() << " runs ended early where a generation was set aside\n";
  std::cout << summary.str();
}

// ---- hand-written cases, one per known fault

// Each case leads to its fault by a short way. A browse may deliver what it finds pending, so the
// cases that need changes to stay pending across steps hold deliveries back with the hook file.
std::vector<HandCase> hand_cases() {
  const std::string r = Share::root();
  const Op flush = just(Do::kFlush), hold = just(Do::kHold), release = just(Do::kRelease);
  return {
      {"renamed_file_is_found_at_its_new_path",
       {add_file("Oa", r, "a.txt"), flush, rename("Oa", r, "b.txt"), hold, rename("Oa", r, "c.txt"), flush,
        release, flush}},
      {"children_of_a_renamed_directory_are_below_its_new_path",
       {add_dir("Od", r, "d"), add_file("Of", "Od", "f"), add_dir("Oe", "Od", "e"), add_file("Og", "Oe", "g"), flush,
        rename("Od", r, "d2"), flush}},
      // mv a a~; mv tmp a, and /b.txt made again after it was renamed away, all pending.
      {"a_path_renamed_away_does_not_hide_a_later_item",
       {hold, add_file("Oz", r, "z"), add_file("Oa", r, "a"), add_file("Otmp", r, "tmp"), rename("Oa", r, "a~"),
        rename("Otmp", r, "a"), add_file("Ob", r, "b.txt"), rename("Ob", r, "c.txt"), add_file("Ob2", r, "b.txt"),
        release, flush}},
      // Delivered, then with the delete still pending in the current generation when the rename comes.
      {"rename_onto_a_just_deleted_path",
       {add_file("Ox", r, "x"), add_file("Ot", r, "t"), flush, remove("Ot"), rename("Ox", r, "t"), flush,
        add_file("Oc", r, "c"), add_file("Ow", r, "w"), flush, hold, add_file("Oz", r, "z"), remove("Ow"),
        rename("Oc", r, "w"), release, flush}},
      {"a_pending_file_moved_into_a_directory_is_browsed_there",
       {add_dir("O1", r, "d1"), add_dir("O2", r, "d2"), flush, hold, add_file("Of", "O1", "f"), add_file("Og", "O1", "g"),
        add_file("Oh", "O1", "h"), rename("Og", "O2", "g"), move_by_update("Oh", "O2", "h"), release, flush}},
      {"browse_with_a_pending_child_answers_while_deliveries_fail",
       {add_dir("Od", r, "d"), flush, just(Do::kFail, 1), add_file("Of", "Od", "f"), hold, add_file("Og", "Od", "g"),
        release, flush}},
      // The pending update knows no path, so only the index server knows where the file was before.
      {"a_file_moved_by_update_is_found_where_it_was_before",
       {add_dir("Od", r, "d"), add_file("Of", r, "f"), flush, hold, update("Of", false), add_file("Og", r, "g"),
        rename("Og", r, "h"), move_by_update("Of", "Od", "f"), just(Do::kLibraryRestart), release, flush}},
      // The second update's journal line restates the path the first gave, from before the rename.
      {"a_file_updated_after_its_directory_was_renamed_is_below_the_new_name_after_a_restart",
       {add_dir("Od", r, "d"), add_file("Of", "Od", "f"), flush, hold, update("Of", true), rename("Od", r, "e"),
        update("Of", false), just(Do::kLibraryRestart), release, flush}},
      // Replayed, the rename does not tell the directory it left: only the index server knew it.
      {"a_directory_renamed_after_an_update_is_listed_where_it_was_after_a_restart",
       {add_dir("Od", r, "d"), add_dir("Oe", r, "e"), flush, hold, update("Od", false), rename("Od", "Oe", "d2"),
        just(Do::kLibraryRestart), release, flush}},
      {"items_deleted_before_a_library_restart_stay_deleted",
       {add_file("Oa", r, "a.txt"), add_file("Ob", r, "b.txt"), flush, remove("Oa"), just(Do::kLibraryRestart), hold,
        remove("Ob"), just(Do::kLibraryRestart), release, flush}},
  };
}

const std::vector<HandCase>& cases() {
  static const std::vector<HandCase> all = hand_cases();
  return all;
}

class namespace_model_case : public ::testing::TestWithParam<size_t> {};

TEST_P(namespace_model_case, answers_as_the_model) {
  const HandCase& c = cases()[GetParam()];
  Outcome o = run_one(Job{0, &c, c.ops.size()});
  if (o.passed()) return;
  std::ostringstream report;
  report << c.name << ":\n" << steps_report(o, c.ops.size());
  for (const auto& f : o.failures) report << step_failures(o, f.first);
  ADD_FAILURE() << report.str();
}

INSTANTIATE_TEST_SUITE_P(faults, namespace_model_case, ::testing::Range<size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& i) { return cases()[i.param].name; });

}  // namespace
