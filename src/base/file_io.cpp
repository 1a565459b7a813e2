/*
 * Wraps POSIX file calls into appends that are on disk before they return, folder creation, folder
 * syncs and whole-file reads. Apart from WriteAll, which returns a bool and leaves the reason in
 * errno, failures come back as an Error naming the operation, the path and the reason.
 * AppendSynced ties the parts together: WriteAll moves the data, then DirOf and SyncDir make a new
 * file's name durable.
 */
#include "base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/unique_fd.h"

namespace zivarar {

namespace {

// The errno value comes in as an argument, so building the text here cannot disturb it.
Error SysError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

}  // namespace

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the rest is sent: 10 bytes asked and 4 taken leave 6 for the next
    // turn.
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Error AppendSynced(const std::string& path, const std::string& header, const std::string& bytes, mode_t mode) {
  // Must be asked before the open, since O_CREAT makes the file exist; the answer decides on the
  // folder sync at the end.
  const bool existed = ::access(path.c_str(), F_OK) == 0;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
  if (fd.get() < 0) return SysError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
  // Header and row go out in one write so that a reader never sees one without the other.
  const std::string out = st.st_size == 0 ? header + bytes : bytes;
  if (!WriteAll(fd.get(), out.data(), out.size())) {
    // Saved first, because ftruncate and fsync may overwrite errno.
    const int err = errno;
    // Cut the partial row off again; the file is as it was before the call.
    if (::ftruncate(fd.get(), st.st_size) == 0) (void)::fsync(fd.get());
    return SysError("write", path, err);
  }
  if (::fsync(fd.get()) != 0) return SysError("sync", path, errno);
  if (fd.Close() != 0) return SysError("close", path, errno);
  if (!existed) return SyncDir(DirOf(path));
  return Error();
}

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/a" gives "/", "x/a" gives "x".
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Error SyncDir(const std::string& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return SysError("open", dir, errno);
  if (::fsync(d.get()) != 0) return SysError("sync", dir, errno);
  return Error();
}

Error MakeDirs(const std::string& path, mode_t mode) {
  // "/a/b" makes "/a", then "/a/b". The search starts at 1 so that a leading slash is not taken
  // for the end of a part; at npos substr yields the whole path.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", part, errno);
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  // EEXIST also comes back when a plain file has that name, so the end result is checked.
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return Error("mkdir " + path + ": not a directory");
  return Error();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return SysError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace zivarar
