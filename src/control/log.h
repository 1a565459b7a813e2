// The control core's logger "CONTROL".
#pragma once

#include "logger/sync.h"

namespace zivarar::control {

logger::LoggerSync& Log();

}  // namespace zivarar::control
