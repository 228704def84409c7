/*
 * Each step runs only while the shared err is clear, so the first failure skips to the cleanup and
 * message.
 */
#include "text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "zo_file.h"

namespace iiface_server {

std::string write_text_file(const std::string& path, const std::string& text) {
  // Being in the same directory keeps the rename within one filesystem; the pid separates
  // processes writing the same path.
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  CZoFile out;
  unsigned int written = 0;
  CZoError err = out.Open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!err.IsError()) err = out.Write(text.data(), static_cast<unsigned int>(text.size()), &written);
  if (!err.IsError() && written != text.size()) err = FXErrorUtil::ErrorErrNo(FXCodeLocation(__FILE__, __func__, __LINE__),
                                                                             ENOSPC, "short write [%s]", temp.c_str());
  // Synced before the rename, or a crash could leave path naming incomplete data.
  if (!err.IsError()) err = out.Sync();
  if (!err.IsError()) err = out.Close();
  if (!err.IsError()) err = CZoFile::Rename(temp.c_str(), path.c_str());
  if (!err.IsError()) return "";
  (void)CZoFile::Delete(temp.c_str(), true);  // a leftover temporary file is harmless
  return "cannot write [" + path + "]: " + err.AsString();
}

}  // namespace iiface_server
