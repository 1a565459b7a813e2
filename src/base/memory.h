// Giving memory back: a lane serves bursts (a command-server load, an intercom call) and
// then idles for hours, and glibc keeps freed memory mapped in per-thread arenas unless
// told otherwise.
#pragma once

#include <chrono>

#include "base/periodic.h"

namespace zivarar {

// Caps glibc's malloc arenas (one per busy thread by default, up to eight per core):
// fewer arenas leave fewer half-used heaps behind a burst of threads.
void LimitMallocArenas(int arenas);

// Returns free memory at the top of each heap and whole free pages inside them to the
// system every period, as a job of work.
void ScheduleMallocTrim(PeriodicWork& work, std::chrono::seconds period);

}  // namespace zivarar
