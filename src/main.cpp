// Process entry of the lane controller: configuration, log folders, the banner, then
// the controller's start-up.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "config/config.h"
#include "config/global.h"
#include "control/controller.h"
#include "control/version.h"
#include "logger/sync.h"

int main() {
  using namespace zivarar;
  auto cfg = config::NewConfig("config.yaml");
  if (!cfg) {
    std::fprintf(stderr, "zivarar: config.yaml is missing, empty or not valid YAML; cannot start\n");
    return 1;
  }
  config::GlobalGateID = cfg->Gate;
  config::GlobalLogPath = "./log_files";
  config::GlobalSTILogPath = "./log_STI";
  for (const std::string& dir : {config::GlobalLogPath, config::GlobalSTILogPath}) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "zivarar: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    }
  }
  logger::LoggerSync log("MAIN", false);
  log.SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
  log.Info("zivarar ver", control::kVersion);
  log.Info("change log: ", control::kChangeLog);
  log.Info(std::string(40, '-'));
  control::NewController(*cfg);
  // Background tasks still run: end at once, without running static destructors under them.
  ::_exit(0);
}
