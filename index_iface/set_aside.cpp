// Moving a refused generation into its set-aside folder.
#include "set_aside.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "zo_file.h"

namespace set_aside {
namespace {

const char kKeepFn[] = "CZoError set_aside::keep()";
constexpr int kWriteFlags = 01101;  // O_WRONLY | O_CREAT | O_TRUNC
constexpr int kFileMode = 0644;

std::string leaf_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string utc_stamp() {
  const time_t now = time(nullptr);
  struct tm t = {};
  gmtime_r(&now, &t);
  char text[32];
  strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &t);
  return text;
}

// A folder name not taken yet: journal numbers start again in an emptied collect directory, and two
// generations can be set aside within one second.
std::string fresh_folder(const std::string& folder, const std::string& journal) {
  const std::string base = folder + "/" + utc_stamp() + "-" + leaf_of(journal);
  std::string name = base;
  for (int n = 2; access(name.c_str(), F_OK) == 0; ++n) name = base + "." + std::to_string(n);
  return name;
}

// Renamed, or copied where a rename cannot be made (the save root on another file system).
CZoError move_file(const std::string& from, const std::string& to) {
  if (!CZoFile::Rename(from.c_str(), to.c_str()).IsError()) return CZoError();
  return CZoFile::Copy(from.c_str(), to.c_str());
}

CZoError write_reason(const std::string& path, int refusals, const std::string& reason) {
  std::string text = "refused=" + std::to_string(refusals) + "\nreason=";
  for (char c : reason) text += c == '\n' || c == '\r' ? ' ' : c;
  text += "\n";
  CZoFile file;
  CZoError err = file.Open(path.c_str(), kWriteFlags, kFileMode);
  unsigned int written = 0;
  if (!err.IsError()) err = file.Write(text.data(), static_cast<unsigned int>(text.size()), &written);
  if (!err.IsError() && written != text.size())
    err = FXErrorUtil::ErrorErrNo(FXCodeLocation("set_aside.cpp", kKeepFn, __LINE__), EIO, "short write of [%s]",
                                  path.c_str());
  CZoError closed = file.Close();
  return err.IsError() ? err : closed;
}

}  // namespace

std::string folder_of(const std::string& save_root, const std::string& share_dir) {
  return save_root + "/" + share_dir + "/" + kFolderName;
}

CZoError keep(const std::string& folder, const std::string& journal, const std::string& collect_file, int refusals,
              const std::string& reason, std::string* kept) {
  CZoError err = CZoDirectory::Create(folder.c_str(), true);
  if (err.IsError()) return err;
  const std::string dir = fresh_folder(folder, journal);
  err = CZoDirectory::Create(dir.c_str(), false);
  if (!err.IsError()) err = write_reason(dir + "/" + kReasonName, refusals, reason);
  if (!err.IsError()) err = move_file(collect_file, dir + "/" + kCollectFileName);
  if (!err.IsError()) err = move_file(journal, dir + "/" + kJournalName);
  if (err.IsError()) {
    // Half a folder is no set-aside generation (the collect file is written afresh for every attempt).
    (void)CZoDirectory::Remove(dir.c_str(), true, true);
    return err;
  }
  *kept = dir;
  return CZoError();
}

}  // namespace set_aside
