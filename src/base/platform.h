// Where the lane's outside edges are. On a board each is the real device or the public
// default (the fields are empty). The virtual lane and the tests point them at their
// fakes through the environment, which the process entry reads once
// (Platform::FromEnvironment) and hands down (SetPlatform) before anything starts.
#pragma once

#include <string>

namespace zivarar {

struct Platform {
  std::string gpioMemFile;      // ZIVARAR_GPIO_MEM: a register block in a file, not the SoC's
  std::string usbSimDir;        // ZIVARAR_USB_SIM: sockets of simulated USB devices, not libusb
  std::string updateBaseUrl;    // ZIVARAR_UPDATE_BASE_URL: the update server of the default version files
  std::string connectivityUrl;  // ZIVARAR_CONNECTIVITY_URL: the internet check
  std::string stunServer;       // ZIVARAR_STUN_SERVER: host:port of the intercom's STUN server
  std::string updateKeysDir;    // ZIVARAR_UPDATE_KEYS: the folder of update keys, not the package's

  static Platform FromEnvironment();
};

// The process's platform (a copy; all real until SetPlatform).
Platform CurrentPlatform();
void SetPlatform(Platform p);

}  // namespace zivarar
