#include "lane/lane.h"

#include "base/control_log.h"

namespace zivarar::control {

Lane::Lane(config::Config c) : cfg(std::move(c)), log(Log()) {}

}  // namespace zivarar::control
