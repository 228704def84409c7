// Fault injection for tests, in the manner of a fault-injecting environment: arm one failure of one
// kind of host operation, and the next matching calls fail as real ones would. Costs one relaxed
// atomic load per operation while nothing is armed. Thread-safe.
//
// Every file call of the host layer (CZoFile, CZoDirectory) goes through it, and so do the file
// calls of the reference server (its store's own I/O, inside SQLite, does not). A test arms it in
// process with the calls below, or a process-level test from outside through the environment
// variable INDEX_IFACE_FAULTS, read once when the host layer is loaded (grammar in Arm below and in
// docs/host_config.md).
#pragma once

#include <string>

namespace fault_seam {

enum class Op {
  kFileOpen,      // CZoFile::Open
  kFileWrite,     // CZoFile::Write
  kFileRead,      // CZoFile::Read
  kDirCreate,     // CZoDirectory::Create
  kHttp,          // every HTTP exchange of the host layer (pool, management channels, collect handler)
  kFileDelete,    // CZoFile::Delete (unlink)
  kFileRename,    // CZoFile::Rename
  kFileTruncate,  // CZoFile::Truncate (ftruncate)
  kFileSync,      // CZoFile::Sync (fdatasync) and CZoDirectory::Sync (fsync of a directory)
  kFileClose,     // CZoFile::Close (the descriptor is released all the same, as close(2) does)
};

// The nth matching call from now (1 = the next one) fails with errnum, and so do the following
// count - 1 matching calls. Only calls whose path (or URL) contains path_filter match; "" matches all.
// An HTTP failure makes the exchange fail as a refused connection does.
void ArmError(Op op, int nth, int errnum, const std::string& path_filter = "", int count = 1);
// The nth matching CZoFile::Write from now writes only `bytes` bytes (really, to the file) and
// reports success with that short count.
void ArmShortWrite(int nth, unsigned int bytes, const std::string& path_filter = "");
// Arms what plan says, the form INDEX_IFACE_FAULTS takes: entries separated by ';', each
//   KIND:NTH:ERROR[:COUNT[:FILTER]]   KIND one of open write read mkdir http unlink rename ftruncate
//                                     sync close; ERROR EIO, ENOSPC, EACCES, ENOENT, EROFS or a number
//   short:NTH:BYTES[:FILTER]          the nth write writes BYTES bytes only
// e.g. "sync:3:EIO;write:10:ENOSPC:1:collect_file_". False (nothing armed) and *error naming the
// entry when plan cannot be read.
bool Arm(const std::string& plan, std::string* error);
// Clears everything armed.
void Disarm();
// How many armed failures have fired since the last Disarm (tests check their fault really hit).
int FiredCount();

// Internal, for power_loss.cpp: while a simulated power loss runs, Check asks it first (every file
// call fails once its power is gone).
void PowerLossRunning(bool running);

// Internal, for the host operations: returns the errno to fail with (0: proceed). For kFileWrite,
// *short_bytes is set to the byte count to write instead when a short write fires (else left alone).
int Check(Op op, const std::string& path, unsigned int* short_bytes = nullptr);

}  // namespace fault_seam
