// A file server's use of index_iface, step by step as docs/embedding.md describes it, against a
// running reference server. Every answer is checked; the first wrong one ends the program with 1.
//
//   file_server_stub HOST_CONFIG [INDEX_ROOT]
//
// HOST_CONFIG is the file that `iiface-server --write-host-config HOST_CONFIG` wrote. INDEX_ROOT
// (default: a new temporary directory, removed at the end) holds the share's journals. The share is
// subclient 12, the one the reference server's default configuration serves.
#include <index_iface/index_iface.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <list>
#include <map>
#include <string>
#include <thread>

namespace {

// Names the step under way, so that check can say where a run failed. Only the pointer is kept, so
// step must be given text that outlives the step, as the string literals in main do.
const char* step_name = "start";

void step(const char* name) {
  step_name = name;
  std::printf("file_server_stub: %s\n", name);
}

// Ends the whole program on the first failed condition. std::exit does not unwind main, so after a
// failure the interface object is not destroyed and a temporary root stays on disk with its
// journals.
void check(bool ok, const std::string& what) {
  if (ok) return;
  std::fprintf(stderr, "file_server_stub: FAILED in step \"%s\": %s\n", step_name, what.c_str());
  std::exit(1);
}

void expect(const char* call, int got, int want) {
  check(got == want, std::string(call) + " answered " + std::to_string(got) + ", expected " + std::to_string(want));
}

// The brackets in the message make an empty text or stray blanks visible.
void expect_text(const char* what, const std::string& got, const std::string& want) {
  check(got == want, std::string(what) + " is [" + got + "], expected [" + want + "]");
}

// A namespace item as a file server describes it. Times are seconds, the version time nanoseconds.
index_iface_props item(const std::string& guid, const std::string& parent, const std::string& path, uint32_t mode,
                       int64_t size, long long vtime_sec) {
  index_iface_props p;
  p.object_guid = guid;
  // The version GUID follows from the object GUID: "stub-dir-7" gets "stub-dir-7-v1". The update
  // and the delete in main reuse it to name the same version.
  p.version_guid = guid + "-v1";
  p.parent_guid = parent;
  p.path = path;
  p.mode_valid = true;
  p.mode = mode;
  p.size = size;
  p.uid_valid = true;
  p.uid = 1000;
  p.gid_valid = true;
  p.gid = 1000;
  p.atime = p.ctime = p.mtime = vtime_sec;
  p.vtime = index_iface_sec_to_ns(vtime_sec);
  return p;
}

// Wraps the lookups and counts them, so that main can compare its own totals with the library's
// counters at the end. A lookup that goes straight to iface must be added to the totals by hand.
struct lookups {
  index_iface& iface;
  int finds = 0;     // every find counts in index.finds, whatever it answers
  int browses = 0;   // every browse by GUID or path counts in index.browse_children

  int find_path(const std::string& path, index_iface_props& out, long long before_time = 0) {
    index_iface_browse_fields sel;
    sel.path = path.c_str();
    sel.before_time = before_time;
    ++finds;
    return iface.find_by_path(sel, out);
  }
  int find_guid(const std::string& guid, index_iface_props& out, long long before_time = 0) {
    index_iface_browse_fields sel;
    sel.object_guid = guid.c_str();
    sel.before_time = before_time;
    ++finds;
    return iface.find_by_guid(sel, out);
  }
  // The children's paths; the list is the caller's until delete_browse_memory.
  std::map<std::string, std::string> browse(const std::string& key, bool by_path) {
    // The conditional below yields one of the two members as an assignable target, so exactly one
    // selector is set.
    index_iface_browse_fields sel;
    (by_path ? sel.path : sel.object_guid) = key.c_str();
    std::list<index_iface_props*> items;
    ++browses;
    expect(by_path ? "browse_by_path" : "browse_by_guid",
           by_path ? iface.browse_by_path(sel, items) : iface.browse_by_guid(sel, items), 0);
    std::map<std::string, std::string> paths;
    // Copies the paths out, keyed by object GUID, so that the result does not depend on the items
    // released next.
    for (const index_iface_props* p : items) paths[p->object_guid] = p->path;
    iface.delete_browse_memory(items);
    check(items.empty(), "delete_browse_memory left items in the list");
    return paths;
  }
};

// Counter values arrive as text and are compared as decimal text. A missing name fails on its own,
// so that it is not mistaken for a wrong value.
void expect_counter(std::map<std::string, std::string>& counters, const char* name, long want) {
  auto it = counters.find(name);
  check(it != counters.end(), std::string("no counter ") + name);
  expect_text(name, it->second, std::to_string(want));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the steps interleave with the library's messages on stderr
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: file_server_stub HOST_CONFIG [INDEX_ROOT]\n");
    return 2;
  }
  const std::string host_config = argv[1];
  std::string temp_root;
  std::string index_root;
  if (argc == 3) {
    index_root = argv[2];
  } else {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/file_server_stub.XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern holds the real directory name
    // afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("file_server_stub: mkdtemp");
      return 1;
    }
    // temp_root stays empty when the caller names INDEX_ROOT; the removal at the end depends on
    // that.
    temp_root = pattern;
    index_root = temp_root + "/index";
  }
  // Names of this run, so that runs against one server never meet.
  const std::string tag = std::to_string(getpid()) + "-" + std::to_string(std::time(nullptr));
  // Starting 100 seconds back keeps all these times behind the clock: at clock time 1000 they are
  // 900 for the directory, 901 for the file, 902 for the rename and 903 for the delete.
  const long long t0 = std::time(nullptr) - 100;  // version times of this run: t0 .. t0 + 3

  step("construct the interface object of the share");
  index_iface::args args;
  args.subclient_id = 12;
  args.flush_after_count = 1000;  // the flush thread delivers at 1000 pending changes
  args.flush_after_seconds = 0;   // and without a timer: this program flushes itself
  args.caseSensitiveSearch = true;
  args.index_root_dir = index_root.c_str();
  args.share_name = "stub";
  {
    // The enclosing block destroys this object before the temporary root that holds its journals
    // is removed.
    index_iface iface(args);
    lookups q{iface};

    step("init reads the host configuration it is given now, and names a missing one");
    const std::string missing = index_root + ".no-such-host.ini";
    // The last argument, 1, replaces a value inherited from the environment.
    setenv("INDEX_IFACE_HOST_CONFIG", missing.c_str(), 1);
    expect("init with a missing host configuration", iface.init(), ENOENT);
    setenv("INDEX_IFACE_HOST_CONFIG", host_config.c_str(), 1);
    // The same object must come up after its failed first init, and a further init must also
    // answer 0.
    expect("init", iface.init(), 0);
    expect("init once more", iface.init(), 0);

    step("find \"/\": the share root's object GUID is the parent of top-level items");
    index_iface_props root;
    expect("find_by_path /", q.find_path("/", root), 0);
    check(!root.object_guid.empty(), "the root has no object GUID");
    expect_text("the root's path", root.path, "/");

    step("add a directory below the root and a file in it");
    const std::string dir_guid = "stub-dir-" + tag, file_guid = "stub-file-" + tag;
    const std::string dir_path = "/stub-" + tag;
    // The modes are octal with the file type included: 040755 is a directory with permissions
    // 0755, and 0100644 below is a regular file with 0644.
    const index_iface_props dir = item(dir_guid, root.object_guid, dir_path, 040755, 4096, t0);
    index_iface_props file = item(file_guid, dir_guid, dir_path + "/a.txt", 0100644, 10, t0 + 1);
    expect("add_item directory", iface.add_item(dir), 0);
    expect("add_item file", iface.add_item(file), 0);
    index_iface_props found;
    // Nothing has been flushed yet, since two pending changes are far below the 1000 that wake the
    // flush thread. The answer must therefore take pending changes into account.
    expect("find_by_path of the pending file", q.find_path(file.path, found), 0);
    expect_text("the pending file's object GUID", found.object_guid, file_guid);

    step("update the file's size");
    // Carries just the identity of the version (both GUIDs and its time) and the new size; the
    // other properties are not filled in.
    index_iface_props grown;
    grown.object_guid = file.object_guid;
    grown.version_guid = file.version_guid;
    grown.vtime = file.vtime;
    grown.size = 2048;
    expect("update_item", iface.update_item(grown), 0);

    step("rename the file");
    // Saved before file.path is overwritten: the rename needs both paths, and a later find checks
    // that the old one is gone.
    const std::string old_path = file.path;
    file.path = dir_path + "/b.txt";
    // file still holds the size 10 it was created with. Repeating the updated size keeps the
    // rename consistent with the 2048 expected after the flush.
    file.size = 2048;
    file.ctime = t0 + 2;  // the time of the rename
    expect("rename_item", iface.rename_item(file, dir_guid, old_path, false), 0);

    step("flush: the changes reach the index server");
    expect("flush", iface.flush(), 0);
    expect_text("the flush status", iface.get_flush_status_msg(), "operational");

    step("find by path and by GUID, answered by the index server");
    // Emptied so that values left by the earlier find cannot satisfy the checks below.
    found = index_iface_props();
    expect("find_by_path of the new path", q.find_path(file.path, found), 0);
    expect_text("object GUID", found.object_guid, file_guid);
    expect_text("name", found.name, "b.txt");
    check(found.size == 2048, "size " + std::to_string(found.size) + ", expected 2048");
    expect("find_by_path of the old path", q.find_path(old_path, found), ENOENT);
    // ENOENT turns the query status to "failed"; the successful find by GUID that follows must
    // turn it back to "operational".
    expect_text("the query status after a find that found nothing", iface.get_query_status_msg(), "failed");
    found = index_iface_props();
    expect("find_by_guid", q.find_guid(file_guid, found), 0);
    expect_text("path", found.path, file.path);
    expect_text("parent GUID", found.parent_guid, dir_guid);
    expect_text("the query status", iface.get_query_status_msg(), "operational");

    step("browse the directory by path and by GUID, and the root");
    // The maps are compared whole, so an extra child, or the file still listed under its old path,
    // fails the check.
    const std::map<std::string, std::string> children{{file_guid, file.path}};
    check(q.browse(dir_path, true) == children, "browse_by_path lists other children");
    check(q.browse(dir_guid, false) == children, "browse_by_guid lists other children");
    // The share root may hold items of other runs, so only the presence of this run's directory is
    // checked.
    check(q.browse("/", true).count(dir_guid) == 1, "browse_by_path / does not list the directory");

    step("look up from several threads at once");
    // Starts at -1 so that an answer never stored cannot pass for success. Each thread writes its
    // own element, so no lock is needed.
    int answers[4] = {-1, -1, -1, -1};
    {
      std::thread threads[4];
      for (int i = 0; i < 4; ++i)
        threads[i] = std::thread([&iface, &answers, &file_guid, i] {
          index_iface_browse_fields sel;
          sel.object_guid = file_guid.c_str();
          index_iface_props p;
          answers[i] = iface.find_by_guid(sel, p);
        });
      // The answers may be read only after every thread has been joined.
      for (std::thread& t : threads) t.join();
    }
    // The threads call iface directly because the totals in q are plain integers without
    // synchronisation; their four finds are added here.
    q.finds += 4;
    for (int a : answers) expect("find_by_guid from a thread", a, 0);

    step("delete the file");
    // Names the version by its original time, t0 + 1; the time of the delete goes into dtime.
    index_iface_props gone;
    gone.object_guid = file.object_guid;
    gone.version_guid = file.version_guid;
    gone.parent_guid = dir_guid;
    gone.vtime = file.vtime;
    gone.dtime = t0 + 3;
    expect("delete_item", iface.delete_item(gone), 0);
    // A pending delete must hide the file at once, before any flush.
    expect("find_by_guid of the pending delete", q.find_guid(file_guid, found), ENOENT);
    expect("flush", iface.flush(), 0);
    expect("find_by_guid of the deleted file", q.find_guid(file_guid, found), ENOENT);
    found = index_iface_props();
    // t0 + 2 lies after the file's version time, t0 + 1, and before its delete, t0 + 3, so the
    // file must be found again, under its renamed path.
    expect("find_by_guid as of before the delete", q.find_guid(file_guid, found, t0 + 2), 0);
    expect_text("path before the delete", found.path, file.path);

    step("counters and status texts");
    std::map<std::string, std::string> counters;
    iface.get_counters(counters);
    expect_counter(counters, "index.adds", 2);
    expect_counter(counters, "index.updates", 1);
    expect_counter(counters, "index.renames", 1);
    expect_counter(counters, "index.deletes", 1);
    // By now this is 12: five finds before the threads, four in them and three around the delete.
    // The browses below are 3.
    expect_counter(counters, "index.finds", q.finds);
    expect_counter(counters, "index.browse_children", q.browses);
    // Only the two explicit flushes count, as five changes in all never reach the flush thread's
    // threshold.
    expect_counter(counters, "index.flush_successes", 2);
    expect_counter(counters, "index.flush_fails", 0);
    expect_counter(counters, "index.generations_set_aside", 0);
    expect_text("the flush status", iface.get_flush_status_msg(), "operational");
    expect_text("the query status", iface.get_query_status_msg(), "operational");
    iface.clear_counters();
    // Emptied so that values from the previous call cannot remain beside the new ones.
    counters.clear();
    iface.get_counters(counters);
    for (const auto& c : counters) expect_text(c.first.c_str(), c.second, "0");

    step("cleanup: the share's journals are removed and no change is taken any more");
    iface.cleanup();
    std::error_code ec;
    // The directory is named after args.share_name. With an error_code, exists reports a failure
    // without throwing.
    check(!std::filesystem::exists(index_root + "/stub", ec), "the collect directory is still there");
    expect("add_item after cleanup", iface.add_item(dir), EINTR);
    step("destroy the interface object");
  }
  // Only a root created by this run is removed; one named by the caller stays. A failed removal
  // does not change the exit code.
  if (!temp_root.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_root, ec);
  }
  std::printf("file_server_stub: every step answered as documented\n");
  return 0;
}
