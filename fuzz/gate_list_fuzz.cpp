// The cloud's gate list: the reply decoded, then every gate object in it read into the
// lane's parameters, as start-up does.
#include "peers/client.h"
#include "base/parameters.h"
#include "fuzz_support.h"

using namespace zivarar::api;
namespace fz = zivarar::fuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = DecodeResponse(std::string(reinterpret_cast<const char*>(data), size));
  if (!reply.ok() || !reply->Data.is_object()) return 0;
  auto list = reply->Data.find("gate_list");
  if (list == reply->Data.end() || !list->is_array()) return 0;
  for (const auto& g : *list) {
    if (!g.is_object()) continue;
    GateReadout r = ReadGateObject(g, "http://127.0.0.1:9");
    if (!r.missing.empty() || !r.invalid.empty()) continue;
    // What start-up accepts is a lane it can run: pins the SoC has, 16-bit USB ids.
    const Pinout& p = r.pinout;
    for (int64_t pin : {p.Loop1, p.Loop2, p.LimitUp, p.LimitDown, p.Relay1, p.Relay2, p.Relay3, p.Relay4, p.Relay5,
                        p.Emergency, p.Ticket}) {
      fz::Check(pin >= 0 && pin <= 53, "an accepted pin the SoC lacks");
    }
    for (int64_t id : {p.QRVID, p.QRPID, p.PrinterVID, p.PrinterPID}) {
      fz::Check(id >= 0 && id <= 0xffff, "an accepted USB id beyond 16 bits");
    }
  }
  return 0;
}
