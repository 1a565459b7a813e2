/*
 * Tunes glibc's allocator: a cap on arenas, and a thread that sleeps first, then trims, until
 * SleepFor returns false.
 */
#include "base/memory.h"

#include <malloc.h>

#include "base/task.h"

namespace zivarar {

void LimitMallocArenas(int arenas) { ::mallopt(M_ARENA_MAX, arenas); }

std::jthread StartMallocTrim(std::chrono::seconds period) {
  return std::jthread([period](std::stop_token st) {
    SetThreadName("mem-trim");
    while (SleepFor(st, period)) ::malloc_trim(0);
  });
}

}  // namespace zivarar
