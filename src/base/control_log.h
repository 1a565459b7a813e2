// The control core's logger "CONTROL".
#pragma once

#include "base/logger.h"

namespace zivarar::control {

logger::LoggerSync& Log();

}  // namespace zivarar::control
