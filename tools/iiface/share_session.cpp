/*
 * Opens the index interface for one share and puts lookups, listings and flushes in front of it.
 * The share's lock decides the role: its holder works on the share's own collect directory, while
 * a reader, where allowed, gets a private one that the destructor removes. The interface is given
 * pointers into the session's strings, so these are set before it is created and outlive it.
 * Lookups return the library's result to the caller, whereas start-up, flush and the root lookup
 * end the run on failure.
 */
#include "share_session.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "tool_error.h"
#include "zo_file.h"

namespace iiface_tool {

// A time of 0 sets no time at all. For 1700000000500000000, before_time is 1700000000 and
// real_before_time keeps the half second. The result points into version, which must live until
// the query is done.
index_iface_browse_fields selector(long long at_ns, const std::string& version) {
  index_iface_browse_fields f;
  if (at_ns != 0) {
    // The index server is asked for a past moment only through before_time, in whole seconds.
    f.real_before_time = at_ns;
    f.before_time = at_ns / 1000000000LL;
  }
  if (!version.empty()) f.version_guid = version.c_str();
  return f;
}

// The pointers belong to the list and are valid only while it lives unchanged; empty slots are
// dropped. Extents recorded with their file's path are ordered by number, and versions of one path
// run from oldest to newest.
std::vector<const index_iface_props*> BrowseList::sorted_by_path() const {
  std::vector<const index_iface_props*> out;
  for (const index_iface_props* p : items)
    if (p) out.push_back(p);
  std::sort(out.begin(), out.end(), [](const index_iface_props* a, const index_iface_props* b) {
    if (a->path != b->path) return a->path < b->path;
    if (a->extent_number != b->extent_number) return a->extent_number < b->extent_number;
    return a->vtime < b->vtime;
  });
  return out;
}

// Without the lock, the session either ends the run with the busy exit code or, when allow_reader
// is set, goes on as a reader.
ShareSession::ShareSession(const Workspace& ws, const ShareInfo& share, const SessionOptions& options)
    : ws_(ws), share_(share) {
  if (!lock_.try_lock(ws.share_lock_path(share))) {
    if (!options.allow_reader)
      die("share \"" + share.name + "\" is in use by another iiface process (index or watch)", kExitBusy);
    reader_ = true;
    // The process id keeps readers running at the same time on one host from sharing a collect
    // directory.
    suffix_ = "reader-" + std::to_string(getpid());
  }
  args_.subclient_id = share.subclient_id;
  args_.flush_after_count = options.flush_after_count;
  args_.flush_after_seconds = options.flush_after_seconds;
  args_.caseSensitiveSearch = true;
  // Kept in a member because args_ holds only a pointer to the text; a temporary string would
  // leave it dangling.
  index_root_ = ws_.index_root();
  args_.index_root_dir = index_root_.c_str();
  args_.share_name = share_.name.c_str();
  args_.share_suffix = reader_ ? suffix_.c_str() : nullptr;
  iface_.reset(new index_iface(args_));
  int r = iface_->init();
  if (r != 0) {
    iface_.reset();
    die("cannot start the index interface for share \"" + share.name + "\": " + result_text(r) + log_hint());
  }
  // Only a warning: the session remains usable, since these generations were set aside before it
  // began.
  if (uint64_t n = counter("generations_set_aside"))
    fprintf(stderr, "iiface: warning: %llu generation(s) of share \"%s\" that the index server refused were set aside; "
            "'iiface journal set-aside' lists them\n", static_cast<unsigned long long>(n), share.name.c_str());
}

ShareSession::~ShareSession() {
  // The interface must be gone before its collect directory is removed, and while the strings its
  // arguments point to still exist.
  iface_.reset();
  if (reader_) {
    // The reader view recorded nothing; its collect directory holds at most an empty journal.
    CZoError ignored = CZoDirectory::Remove((index_root_ + "/" + share_.name + "-" + suffix_).c_str(), true, true);
    (void)ignored;
  }
}

std::string ShareSession::log_hint() const { return " (details in " + ws_.log_path() + ")"; }

// Returns only on success, so the result is always 0; what names the operation in the messages.
int ShareSession::flush(const char* what) {
  // Read before the flush, so that a rise, say from 2 to 3, shows that this flush set changes
  // aside, and not an earlier one.
  const uint64_t set_aside = counter("generations_set_aside");
  int r = iface_->flush();
  // Tested first because a present hook file explains the EAGAIN: the changes are held back, not
  // lost.
  if (r == EAGAIN && access(ws_.hook_path().c_str(), F_OK) == 0)
    die(std::string(what) + " of share \"" + share_.name + "\" is held back by the hook file " + ws_.hook_path() +
        ": the changes stay in the journal and are delivered once it is removed");
  if (r != 0 && counter("generations_set_aside") > set_aside)
    die(std::string(what) + " of share \"" + share_.name + "\": the index server refused changes again and again; "
        "they were set aside ('iiface journal set-aside' lists them)" + log_hint());
  if (r != 0) die(std::string(what) + " of share \"" + share_.name + "\" failed: " + result_text(r) + log_hint());
  return r;
}

// Asks the index server once and then answers from the member. The reference stays valid as long
// as the session. A root found without a GUID counts as unknown, as everything recorded at the top
// level needs it as parent.
const std::string& ShareSession::root_guid() {
  if (root_guid_.empty()) {
    index_iface_props root;
    int r = find_path("/", 0, "", root);
    if (r != 0 || root.object_guid.empty())
      die("the index server does not know the root of share \"" + share_.name + "\": " + result_text(r) +
          log_hint());
    root_guid_ = root.object_guid;
  }
  return root_guid_;
}

// The query borrows path and version, so both must stay alive until find_by_path returns.
int ShareSession::find_path(const std::string& path, long long at_ns, const std::string& version,
                            index_iface_props& out) {
  index_iface_browse_fields f = selector(at_ns, version);
  f.path = path.c_str();
  return iface_->find_by_path(f, out);
}

int ShareSession::find_guid(const std::string& guid, long long at_ns, const std::string& version,
                            index_iface_props& out) {
  index_iface_browse_fields f = selector(at_ns, version);
  f.object_guid = guid.c_str();
  return iface_->find_by_guid(f, out);
}

int ShareSession::list_dir(const std::string& path, long long at_ns, BrowseList& out) {
  index_iface_browse_fields f = selector(at_ns, "");
  f.path = path.c_str();
  return iface_->browse_by_path(f, out.items);
}

// Goes by the directory's GUID, so it still finds the children after the directory was moved,
// where list_dir would need the new path.
int ShareSession::list_children(const std::string& guid, long long at_ns, BrowseList& out) {
  index_iface_browse_fields f = selector(at_ns, "");
  f.object_guid = guid.c_str();
  return iface_->browse_by_guid(f, out.items);
}

int ShareSession::list_extents(const std::string& guid, long long at_ns, BrowseList& out) {
  index_iface_browse_fields f = selector(at_ns, "");
  f.object_guid = guid.c_str();
  return iface_->browse_file_extents(f, out.items);
}

// Fetches the whole set of counters, which come as text, on each call. A name the library does not
// report reads as 0, so "generations_set_aside" looks up "index.generations_set_aside" and its
// absence means none.
uint64_t ShareSession::counter(const std::string& name) {
  std::map<std::string, std::string> values;
  iface_->get_counters(values);
  auto it = values.find("index." + name);
  return it == values.end() ? 0 : std::stoull(it->second);
}

}  // namespace iiface_tool
