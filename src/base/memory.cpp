/*
 * Tunes glibc's malloc through its own calls, mallopt and malloc_trim.
 */
#include "base/memory.h"

#include <malloc.h>


namespace zivarar {

void LimitMallocArenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

void ScheduleMallocTrim(PeriodicWork& work, std::chrono::seconds period) {
  // First runs one period from now; pad 0 leaves minimal slack atop the heap.
  work.Every("mem-trim", period, [](std::stop_token) { ::malloc_trim(0); });
}

}  // namespace zivarar
