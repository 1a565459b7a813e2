// Record files that must survive a power cut grow by synced appends (whole files are
// replaced through ReplaceFile in common/files.h).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace zivarar {

// Appends bytes to path and syncs it; a file that is new or empty gets header first.
// A failed write is cut back off the file, so no partial row is left behind. A new
// file is created with mode (before the process mask) and its folder entry synced.
// Errors read "open <path>: <reason>", "write <path>: <reason>", "sync <path>: ...".
Error AppendSynced(const std::string& path, const std::string& header, const std::string& bytes,
                   mode_t mode = 0666);

// Creates the folder path with its missing parents (mode before the process mask);
// an existing folder is success.
Error MakeDirs(const std::string& path, mode_t mode = 0755);

// Writes all n bytes to fd (retrying short writes and interrupts); false on an error.
bool WriteAll(int fd, const char* p, size_t n);

// The folder of a path ("." when it has none) and its last part.
std::string DirOf(const std::string& path);
std::string BaseOf(const std::string& path);

// Syncs the folder dir, so that a new or renamed entry in it survives a power cut.
Error SyncDir(const std::string& dir);

// The whole content of path.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace zivarar
