// Settings store over the host configuration (docs/host_config.md). One object per use; cheap.
#pragma once

#include <string>

class RKPI_Focus {
 public:
  // The settings instance of the running host ([host] focus, default "Instance001").
  static const char* getFocus();
};

class RKPlatformInfo {
 public:
  RKPlatformInfo() = default;
  void setFocus(const char* focus);
  // Stores the configured number into *value; returns 0 when configured, nonzero (and leaves *value
  // alone) when absent or not a number.
  int getNumber(const char* section, const char* name, unsigned long* value);
  // The machine name ([host] machine_name), or null when not configured. Valid while this object lives.
  const char* getPhysicalMachine();

 private:
  std::string focus_;
  std::string machine_;
};
