// The log writer of the fuzz targets that leave the host layer out (its writer with it).
#include "discard_log.h"

#include <memory>

std::shared_ptr<CLogWriterInterface> g_ptrLogWriter = std::make_shared<discard_log>();
