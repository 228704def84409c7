#include "remover.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "fs_record.h"
#include "share_session.h"
#include "time_text.h"
#include "tool_error.h"

namespace iiface_tool {
namespace {

// The index server does not stop a directory from being moved below itself; a listing that leads
// back into its own subtree ends here instead of recursing without end.
constexpr int kMaxDepth = 4096;

// A record without a valid mode counts as no directory, so nothing below it is looked up.
bool is_dir(const index_iface_props& p) { return p.mode_valid && S_ISDIR(p.mode); }

}  // namespace

Remover::Remover(ShareSession& session, Report report) : session_(session), report_(std::move(report)) {}

int Remover::remove(const index_iface_props& found) {
  int r = session_.iface().delete_item(ended_props(found, now_ns()));
  if (r != 0 && r != EINVAL) die("delete " + found.path + " failed: " + result_text(r) + session_.log_hint());
  if (r == EINVAL)
    fprintf(stderr, "iiface: warning: delete %s: refused by the library%s\n", found.path.c_str(),
            session_.log_hint().c_str());
  else
    ++removed_;
  if (report_) report_(found, r);
  return r;
}

void Remover::remove_subtree(const index_iface_props& found) {
  if (is_dir(found)) remove_below(found, 0);
  remove(found);
}

void Remover::remove_below(const index_iface_props& dir, int depth) {
  if (depth >= kMaxDepth) return;
  BrowseList children(session_.iface());
  int r = session_.list_children(dir.object_guid, 0, children);
  if (r != 0) die("listing " + dir.path + " failed: " + result_text(r) + session_.log_hint());
  for (const index_iface_props* c : children.sorted_by_path()) {
    if (c->object_guid == dir.object_guid || c->is_extent == 1) continue;
    // Tested before descending, so a spared directory keeps its whole subtree, not just its own
    // record.
    if (spare_ && spare_(c->object_guid)) continue;
    if (is_dir(*c)) remove_below(*c, depth + 1);
    remove(*c);
  }
}

}  // namespace iiface_tool
