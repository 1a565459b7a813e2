/*
 * Builds a lane that borrows the given executor or owns a new one.
 */
#include "lane/lane.h"

#include "base/control_log.h"

namespace zivarar::control {

// ownExecutor is declared before executor, so it exists when the reference binds to it.
Lane::Lane(Executor* shared)
    : log(Log()),
      ownExecutor(shared != nullptr ? nullptr : std::make_unique<Executor>("lane")),
      executor(shared != nullptr ? *shared : *ownExecutor) {}

}  // namespace zivarar::control
