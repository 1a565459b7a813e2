/*
 * Streams a URL's content to disk so that an installed file changes only through a rename of a
 * checked copy. StageDownload hashes the body while writing it to a temporary file, compares the
 * digest, has the signature judged when a trust is given, then sets the mode and syncs. Ownership
 * passes to a StagedFile, which deletes the file unless InstallAs has renamed it over the target.
 * The digest helpers also serve files already on disk.
 */
#include "update/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file_io.h"
#include "base/hex.h"

namespace zivarar::control {

namespace {

// kNone falls to SHA-256 too, so StageDownload still fills gotHex although it then compares
// nothing.
const EVP_MD* Md(DigestKind kind) { return kind == DigestKind::kMD5 ? EVP_md5() : EVP_sha256(); }

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Null when the context cannot be allocated or the algorithm does not start, so the pointer is
// tested before data is fed in.
MdCtx NewDigest(DigestKind kind) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (ctx && EVP_DigestInit_ex(ctx.get(), Md(kind), nullptr) != 1) ctx.reset();
  return ctx;
}

// The digest's raw bytes.
std::string Finish(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, md, &n);
  return std::string(reinterpret_cast<const char*>(md), n);
}


// The raw digest of a file's whole content.
Result<std::string> FileDigestRaw(const std::string& path, DigestKind kind) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + std::strerror(errno));
  MdCtx ctx = NewDigest(kind);
  if (!ctx) {
    ::close(fd);
    return Error("digest unavailable");
  }
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read; repeating it loses nothing, as the digest so far stays
    // valid.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err("read " + path + ": " + std::strerror(errno));
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Finish(ctx.get());
}

}  // namespace

Result<std::string> FileDigest(const std::string& path, DigestKind kind) {
  auto raw = FileDigestRaw(path, kind);
  if (!raw.ok()) return raw.error();
  return ToHex(*raw);
}

Result<std::string> FileSha256(const std::string& path) { return FileDigestRaw(path, DigestKind::kSHA256); }

Result<std::string> FetchText(const std::string& url) {
  api::DownloadLimits limits;
  limits.total_ms = 30000;
  limits.max_bytes = 64 * 1024;
  std::string body;
  auto r = api::HttpDownload(url, limits, [&body](const char* p, size_t n) {
    body.append(p, n);
    return true;
  });
  // After a failed transfer the part already collected in body is dropped, not returned.
  if (!r.ok()) return r.error();
  return body;
}

// "a\nb\n" gives "a", "b" and ""; an empty text gives one empty part, so the result is never
// empty.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Deletes the file held so far before taking over the other path. Clearing o.path_ keeps one owner
// per file; otherwise both destructors would unlink it.
StagedFile& StagedFile::operator=(StagedFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

Error StagedFile::InstallAs(const std::string& target) {
  if (path_.empty()) return Error("nothing staged for " + target);
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return Error("rename " + path_ + " to " + target + ": " + std::strerror(errno));
  }
  path_.clear();
  (void)SyncDir(DirOf(target));
  return {};
}

StageResult StageDownload(const std::string& url, const std::string& target, const std::string& expectedHex,
                          DigestKind kind, mode_t mode, const api::DownloadLimits& limits, const UpdateTrust* trust) {
  StageResult out;
  const std::string dir = DirOf(target);
  // Staying in target's folder keeps the later rename within one file system. "/opt/run" gives
  // "/opt/.run.download.XXXXXX"; the test for "/" avoids a double slash.
  std::string tmp = (dir == "/" ? "" : dir) + "/." + BaseOf(target) + ".download.XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    out.err = Error("create temporary file in " + dir + ": " + std::strerror(errno));
    return out;
  }
  StagedFile staged(tmp);  // removed on every early return
  MdCtx ctx = NewDigest(kind);
  if (!ctx) {
    ::close(fd);
    out.err = Error("digest unavailable");
    return out;
  }
  // The signature covers the SHA-256 digest of the file, taken as it arrives.
  MdCtx sha = trust != nullptr && trust->required ? NewDigest(DigestKind::kSHA256) : MdCtx();
  int writeErr = 0;
  auto got = api::HttpDownload(url, limits, [&](const char* p, size_t n) {
    if (!WriteAll(fd, p, n)) {
      // Kept at once because later calls may change errno; a non-zero value also tells a disk
      // failure from a transfer failure below.
      writeErr = errno;
      return false;
    }
    EVP_DigestUpdate(ctx.get(), p, n);
    if (sha) EVP_DigestUpdate(sha.get(), p, n);
    return true;
  });
  if (!got.ok()) {
    ::close(fd);
    out.err = writeErr != 0 ? Error("write " + tmp + ": " + std::strerror(writeErr)) : got.error();
    return out;
  }
  out.gotHex = ToHex(Finish(ctx.get()));
  // The comparison is exact text, so expectedHex has to be lowercase like ToHex's output.
  if (kind != DigestKind::kNone && out.gotHex != expectedHex) {
    ::close(fd);
    out.digestMismatch = true;
    out.err = Error("digest mismatch: expected " + expectedHex + ", got " + out.gotHex);
    return out;
  }
  if (trust != nullptr) {
    const std::string digest = sha ? Finish(sha.get()) : std::string();
    if (Error err = CheckUpdateSignature(digest, url, *trust)) {
      ::close(fd);
      out.signatureRefused = true;
      out.err = err;
      return out;
    }
  }
  // Syncing before the rename keeps a power loss from leaving the target's name on data that never
  // reached the disk.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
    out.err = Error("prepare " + tmp + ": " + std::strerror(errno));
    ::close(fd);
    return out;
  }
  if (::close(fd) != 0) {
    out.err = Error("close " + tmp + ": " + std::strerror(errno));
    return out;
  }
  out.file = std::move(staged);
  return out;
}

}  // namespace zivarar::control
