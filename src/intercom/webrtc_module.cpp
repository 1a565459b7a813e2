// Loads the WebRTC stack's module, which the build puts inside the program itself: the
// program stays one file (the own update replaces just that file, module included), and
// the module's libraries (GStreamer, GLib, libnice) are mapped only at the first call.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/control_log.h"
#include "base/unique_fd.h"
#include "intercom/webrtc.h"

// The module's bytes, placed by the build (webrtc_module_blob.cpp).
extern "C" const unsigned char zivarar_webrtc_module_begin[];
extern "C" const unsigned char zivarar_webrtc_module_end[];

namespace zivarar::control {

namespace {

Result<const WebRtcStack*> Load() {
  const size_t size = static_cast<size_t>(zivarar_webrtc_module_end - zivarar_webrtc_module_begin);
  if (size == 0) return Error("webrtc module: the program carries no module");
  // The loader takes a path: an anonymous in-memory file holds the bytes for it.
  UniqueFd fd(::memfd_create("zivarar-webrtc", MFD_CLOEXEC));
  if (fd.get() < 0) return Error(std::string("webrtc module: memfd_create: ") + std::strerror(errno));
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd.get(), zivarar_webrtc_module_begin + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error(std::string("webrtc module: write: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  // Never closed: GStreamer cannot be unloaded, and a later call reuses it.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error(std::string("webrtc module: ") + (why ? why : "dlopen failed"));
  }
  using Entry = const WebRtcStack* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, "zivarar_webrtc_stack"));
  if (entry == nullptr) return Error("webrtc module: no zivarar_webrtc_stack entry");
  Log().Info("webrtc module loaded");
  return entry();
}

std::atomic<const WebRtcStack*> g_stack{nullptr};  // once loaded

}  // namespace

Result<const WebRtcStack*> LoadWebRtcStack() {
  static std::once_flag once;
  static Result<const WebRtcStack*> loaded = Error("webrtc module: not loaded");
  std::call_once(once, [] {
    loaded = Load();
    if (loaded.ok()) g_stack.store(*loaded);
  });
  if (!loaded.ok()) Log().Error(loaded.error().text());
  return loaded;
}

Result<std::shared_ptr<PeerConnection>> NewPeerConnection(const PeerConfiguration& cfg) {
  auto stack = LoadWebRtcStack();
  if (!stack.ok()) return stack.error();
  return (*stack)->newConnection(cfg);
}

int WebRtcElementsAlive() {
  const WebRtcStack* stack = g_stack.load();
  return stack != nullptr ? stack->elementsAlive() : 0;
}

}  // namespace zivarar::control
