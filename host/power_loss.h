// A simulated power loss for tests, as storage engines test their logs: while it runs it remembers,
// for every file below one root that the host layer touches, what the disk would hold after a power
// failure — the content the file had at its last sync, and whether its directory entry (its creation,
// deletion or rename) was synced by a sync of its directory. Crash() then puts the root in that state:
// unsynced bytes are dropped, files whose entry was not synced vanish, deletions and renames that
// were not synced are undone.
//
// The model is that of an ordinary journaling file system at its weakest: a file's data is durable
// only after its fdatasync, an entry only after an fsync of its directory; a write is never partly
// durable. Directories made meanwhile stay (they hold no data of their own here). Files below the
// root that the host layer did not write (none of the library's) are removed at the crash.
//
// Thread-safe; free while not running (one relaxed atomic load per host file call).
#pragma once

#include <atomic>
#include <string>

namespace power_loss {

namespace internal {
extern std::atomic<bool> running;  // set by Begin, cleared by Crash and End
}

// Starts the simulation below root (a directory): what it holds now counts as synced.
void Begin(const std::string& root);
// The power fails right after the nth sync from now (1 = the next), file or directory: that sync
// completes, and every host file call after it fails with EIO, as on a machine that has lost its
// disk, until Crash() or End(). 0 clears a failure to come.
void FailAfterSync(int nth);
// Syncs seen since Begin (the sync points of a workload, counted by a first run).
int SyncCount();
// True once the power has failed.
bool PowerFailed();
// Applies the power loss to the root and ends the simulation. Returns "" or what could not be done.
std::string Crash();
// Ends the simulation and leaves the root as it is.
void End();

// Internal, for the host file layer.
inline bool Running() { return internal::running.load(std::memory_order_relaxed); }
int CheckPower();                                            // EIO once the power has failed, else 0
void NoteCreated(const std::string& path);                   // a new file at path
void NoteSynced(const std::string& path, int fd);            // path's data synced (fd open on it)
void NoteDirectorySynced(const std::string& dir);            // dir's entries synced
void NoteDeleted(const std::string& path);
void NoteRenamed(const std::string& from, const std::string& to);

}  // namespace power_loss
