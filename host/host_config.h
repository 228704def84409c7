// The host configuration: one INI file that stands in for the host product's configuration services.
//
// Its path is the environment variable INDEX_IFACE_HOST_CONFIG, else /etc/index_iface/host.ini.
// A missing file reads as an empty configuration. Every key is documented in docs/host_config.md.
// Thread-safe; loaded on first use and again after Reload().
#pragma once

#include <string>

namespace host_config {

// The file in use.
std::string Path();
// Reads the file again (tests call this after writing a configuration or changing the variable).
// Returns false when the file exists but cannot be parsed; the previous values then stay.
// After a successful read the log writer created at load takes up the new [host] log_file and
// log_level (ReconfigureLogWriter in log_writer.h).
bool Reload();
// Value of key in section, or def when absent.
std::string Get(const std::string& section, const std::string& key, const std::string& def = "");
// Decimal (or 0x hexadecimal) number; false when absent or not a number.
bool GetNumber(const std::string& section, const std::string& key, long long& value);

}  // namespace host_config
