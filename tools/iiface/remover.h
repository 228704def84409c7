// Records the end of objects the index holds: a delete_item of an object's current version, and for
// a directory first of everything the index holds below it (by parent GUID, so wherever the
// directory is now), children before their parents.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "index_iface.h"

namespace iiface_tool {

class ShareSession;

class Remover {
 public:
  // Told of every delete recorded (result 0) or refused by the library (EINVAL, warned on stderr).
  using Report = std::function<void(const index_iface_props& ended, int result)>;
  // Below an ended directory, objects for which spare holds are left alone: they were recorded
  // somewhere else after the index listed them here.
  using Spare = std::function<bool(const std::string& object_guid)>;

  explicit Remover(ShareSession& session, Report report = nullptr);

  void set_spare(Spare spare) { spare_ = std::move(spare); }
  // Ends one object (found as the index holds it). 0, or EINVAL when the library refused the
  // record; dies on any other failure.
  int remove(const index_iface_props& found);
  // Ends found and, when it is a directory, everything below it first.
  void remove_subtree(const index_iface_props& found);
  uint64_t removed() const { return removed_; }

 private:
  void remove_below(const index_iface_props& dir, int depth);

  ShareSession& session_;
  Report report_;
  Spare spare_;
  uint64_t removed_ = 0;
};

}  // namespace iiface_tool
