// The companion program's answers on its socket.
#include "net/service2.h"
#include "fuzz_support.h"

namespace fz = zivarar::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The view's length comes from size, so zero bytes inside the input reach the decoder too.
  // Either outcome is acceptable.
  auto r = zivarar::control::DecodeUdsResponse(bytes);
  (void)r.ToString();
  return 0;
}
