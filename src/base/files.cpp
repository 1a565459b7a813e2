#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/file_io.h"

namespace zivarar {

Error ReplaceFile(const std::string& path, const std::string& text, mode_t newMode) {
  const std::string dir = DirOf(path);
  const std::string base = BaseOf(path);
  // The same folder keeps the rename within one file system. For "/a" the name starts "/.a.",
  // without a doubled slash.
  std::string tmp = (dir == "/" ? "" : dir) + "/." + base + ".XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return Error("create temporary file in " + dir + ": " + std::strerror(errno));
  // Builds the text first, as close and unlink may change errno.
  auto fail = [&](const std::string& what) {
    Error err(what + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // mkstemp creates the file readable by its owner only.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod " + tmp);
    if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
      // Only root may give a file away; the mode is what matters.
    }
  } else if (::fchmod(fd, newMode) != 0) {
    return fail("chmod " + tmp);
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + tmp);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  if (::close(fd) != 0) {
    // Keeps fail from closing the descriptor twice.
    fd = -1;
    return fail("close " + tmp);
  }
  fd = -1;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename " + tmp + " to " + path);
  (void)SyncDir(dir);  // the rename is done; a folder that cannot be synced changes nothing
  return {};
}


void RemoveFileSynced(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::remove(path, ec)) (void)SyncDir(DirOf(path));
}

}  // namespace zivarar
