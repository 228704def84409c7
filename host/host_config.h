// The host configuration: one INI file that stands in for the host product's configuration services.
//
// Its path is the environment variable INDEX_IFACE_HOST_CONFIG, else /etc/index_iface/host.ini.
// Loading the library reads nothing: the file is read at its first use (a lookup of a value or the
// first log message), and again by every interface object's init (ReadForInit), so that a process
// may write the file or set the variable at any time before init. One configuration serves the whole
// process. Every key is documented in docs/host_config.md. Thread-safe.
#pragma once

#include <string>

namespace host_config {

// The file the next read takes: the environment's, else the default.
std::string Path();
// The file whose values are in use: the one read last (Path() until a file has been read).
std::string InUse();
// Reads the file that Path() names now, for an interface object's init: 0 when it was read and is in
// use, else an errno (ENOENT missing, EACCES, EISDIR, ..., EINVAL not an INI file) with *error naming
// the file and the reason; the values in use then stay. Reads run one at a time.
int ReadForInit(std::string* error);
// Reads the file again (tests and tools call this after writing a configuration or changing the
// variable). A missing file reads as an empty configuration. Returns false when the file exists but
// cannot be read or parsed; the previous values then stay.
// After a successful read the log writer created at load takes up the new [host] log_file and
// log_level (ReconfigureLogWriter in log_writer.h).
bool Reload();
// Reads the file unless one has been read already (the log writer calls it before its first message).
void EnsureRead();
// Value of key in section, or def when absent.
std::string Get(const std::string& section, const std::string& key, const std::string& def = "");
// Decimal (or 0x hexadecimal) number; false when absent or not a number.
bool GetNumber(const std::string& section, const std::string& key, long long& value);

}  // namespace host_config
