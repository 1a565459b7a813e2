// Whole files that must survive a power cut.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace zivarar {

// Replaces path with text so that a reader (or a power cut) sees the old file or the new
// one, never a part: a temporary file in the same folder, synced, renamed over path, the
// folder synced. An existing file keeps its mode and, where allowed, its owner; a new one
// gets newMode. Nothing is left behind on an error.
Error ReplaceFile(const std::string& path, const std::string& text, mode_t newMode);

// Removes path (a small record whose absence means something) and syncs its folder, so
// that the removal survives a power cut. A missing file is no error.
void RemoveFileSynced(const std::string& path);

}  // namespace zivarar
