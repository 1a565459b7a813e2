// GET /metrics of the command server: the lane's metrics, read from the running
// controller when scraped.
#pragma once

#include "net/command_server.h"
#include "app/controller.h"

namespace zivarar::control {

// Points the scrape-time metrics at c and serves them on s.
void RegisterMetricsHandler(Controller& c, api::ApiServer& s);

}  // namespace zivarar::control
