/*
 * Binds the lane's log reference to what Log() returns.
 */
#include "lane/lane.h"

#include "base/control_log.h"

namespace zivarar::control {

Lane::Lane() : log(Log()) {}

}  // namespace zivarar::control
