// GET /metrics: the Prometheus text exposition of the lane, guarded by the command
// token like every other command.
#include "net/command_server.h"
#include "base/metrics.h"

namespace zivarar::api {

CommandReply ApiServer::Metrics(const CommandRequest& /*req*/) const {
  if (!onMetricsHandler) {
    return CommandReply{503, R"({"status":false,"message":"not available"})", "", "", ""};
  }
  return CommandReply{200, onMetricsHandler(), "", metrics::kContentType, ""};
}

}  // namespace zivarar::api
