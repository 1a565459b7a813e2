// Giving memory back: a lane serves bursts (a command-server load, an intercom call) and
// then idles for hours, and glibc keeps freed memory mapped in per-thread arenas unless
// told otherwise.
#pragma once

#include <chrono>
#include <thread>

namespace zivarar {

// Caps glibc's malloc arenas (one per busy thread by default, up to eight per core):
// fewer arenas leave fewer half-used heaps behind a burst of threads.
void LimitMallocArenas(int arenas);

// Returns free memory at the top of each heap and whole free pages inside them to the
// system every period, on a thread of its own ("mem-trim") that ends with the returned
// jthread.
std::jthread StartMallocTrim(std::chrono::seconds period);

}  // namespace zivarar
