#include "platform_info.h"

#include <mutex>
#include <set>

#include "host_config.h"

// Callers keep the returned pointer for as long as they like, and an init may read a configuration
// naming another focus: every focus text ever answered is kept.
const char* RKPI_Focus::getFocus() {
  static std::mutex* mu = new std::mutex;
  static std::set<std::string>* answered = new std::set<std::string>;
  std::string focus = host_config::Get("host", "focus", "Instance001");
  std::lock_guard<std::mutex> hold(*mu);
  return answered->insert(std::move(focus)).first->c_str();
}

// One host configuration file holds one settings instance; the focus is kept for messages only.
void RKPlatformInfo::setFocus(const char* focus) { focus_ = focus ? focus : ""; }

int RKPlatformInfo::getNumber(const char* section, const char* name, unsigned long* value) {
  long long number = 0;
  if (!section || !name || !value) return -1;
  if (!host_config::GetNumber(section, name, number) || number < 0) return -1;
  *value = static_cast<unsigned long>(number);
  return 0;
}

const char* RKPlatformInfo::getPhysicalMachine() {
  machine_ = host_config::Get("host", "machine_name");
  return machine_.empty() ? nullptr : machine_.c_str();
}
