#include "hal/microphone.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <portaudio.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace zivarar::microphone {
namespace {

// PortAudio must start without its JACK host API: the JACK client library would create a
// Berkeley DB in /dev/shm and keep it resident. The program's own jack_client_open is the
// one the process resolves, so both this executable and the program must export it.
TEST(Microphone, PortAudioStartsOnAlsaWithoutJack) {
  void* resolved = ::dlsym(RTLD_DEFAULT, "jack_client_open");
  Dl_info where{};
  ASSERT_NE(resolved, nullptr);
  ASSERT_NE(::dladdr(resolved, &where), 0);
  EXPECT_EQ(std::filesystem::canonical(where.dli_fname), std::filesystem::canonical("/proc/self/exe"))
      << "jack_client_open resolves to " << where.dli_fname;

  Error init = Initialize();
  ASSERT_FALSE(init) << init.text();
  EXPECT_EQ(Pa_HostApiTypeIdToHostApiIndex(paJACK), paHostApiNotFound);
  EXPECT_GE(Pa_HostApiTypeIdToHostApiIndex(paALSA), 0);
  // PortAudio stays initialised, as in the program: its ALSA plugins keep their memory.

  std::string exported;
  FILE* nm = ::popen(("nm -D --defined-only '" + std::string(ZIVARAR_BINARY) + "'").c_str(), "r");
  ASSERT_NE(nm, nullptr);
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    if (std::string(line).find(" jack_client_open") != std::string::npos) exported = line;
  }
  ::pclose(nm);
  EXPECT_NE(exported, "") << "the program does not export jack_client_open";
}

}  // namespace
}  // namespace zivarar::microphone
