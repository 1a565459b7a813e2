#include "base/platform.h"

#include <cstdlib>
#include <mutex>

namespace zivarar {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // getenv returns null for an unset name, so unset and set-but-empty read alike.
  return v != nullptr ? v : "";
}

std::mutex g_mu;
Platform g_platform;

}  // namespace

Platform Platform::FromEnvironment() {
  Platform p;
  p.gpioMemFile = Env("ZIVARAR_GPIO_MEM");
  p.usbSimDir = Env("ZIVARAR_USB_SIM");
  p.updateBaseUrl = Env("ZIVARAR_UPDATE_BASE_URL");
  p.connectivityUrl = Env("ZIVARAR_CONNECTIVITY_URL");
  p.stunServer = Env("ZIVARAR_STUN_SERVER");
  p.updateKeysDir = Env("ZIVARAR_UPDATE_KEYS");
  return p;
}

Platform CurrentPlatform() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_platform;
}

void SetPlatform(Platform p) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_platform = std::move(p);
}

}  // namespace zivarar
