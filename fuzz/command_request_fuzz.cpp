// The command server's requests through its route table (no network), with the gate
// property update applied to a lane's records. Input: "METHOD path" on the first line,
// the Content-Type on the second, the Authorization header on the third, then the body.
#include <nlohmann/json.hpp>

#include "net/command_server.h"
#include "lane/property_update.h"
#include "fuzz_support.h"

using namespace zivarar;
using namespace zivarar::api;
namespace fz = zivarar::fuzz;

namespace {

ApiServer& Server() {
  static ApiServer* s = [] {
    auto* srv = new ApiServer();
    srv->SetCommandToken("fuzz-token");
    auto ok = [](auto&&...) { return Error(); };
    srv->OnSetGateState(ok);
    srv->OnSetLprState(ok);
    srv->OnSetNFCState(ok);
    srv->OnSetParkingRateState(ok);
    srv->OnResetTransactionHandlerState(ok);
    srv->OnUpdateNFCStatusState(ok);
    srv->OnGetLogHandlerState([](auto&&...) { return Result<std::string>(std::string("log")); });
    srv->OnSetLockGateState(ok);
    srv->OnSetRestartServiceState(ok);
    srv->OnGetGateStateState([] { return GateStateInfo{"close", "unlock", {}}; });
    srv->OnFirmwareUpdateState([](auto&&...) { return Result<std::string>(std::string("1.0.0")); });
    srv->OnIsRollbackableState([] { return RollbackCheck{true, {}}; });
    srv->OnRollbackState(ok);
    srv->OnCVLoopEvent(ok);
    srv->OnCVLoopState(ok);
    srv->OnUpdateProperty([](int64_t, const GatePropertyUpdate& u) -> Result<int64_t> {
      Gate gate;
      Pinout pinout;
      auto changes = control::applyProperties(gate, pinout, u);
      if (!changes.ok()) return changes.error();
      return changes->count;
    });
    srv->OnVehicleLockCheck(ok);
    srv->OnIntercomEvent([](auto&&...) { return Result<std::string>(std::string("v=0")); });
    srv->OnGetZivararVersion([] { return ZivararVersionInfo{"G01", "1", "1.0", "1.0", "1.0", "1.0", {}}; });
    return srv;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fz::Input in(data, size);
  CommandRequest req;
  std::string first = in.Line();
  size_t sp = first.find(' ');
  req.method = first.substr(0, sp);
  req.path = sp == std::string::npos ? "" : first.substr(sp + 1);
  req.contentType = in.Line();
  req.authorization = in.Line();
  req.body = in.Rest();
  CommandReply reply = Server().Handle(req);
  // Every answer is JSON, whatever came in.
  fz::Check(nlohmann::json::accept(reply.body), "a reply that is not JSON");
  fz::Check(reply.status >= 200 && reply.status < 600, "a reply without an HTTP status");
  return 0;
}
