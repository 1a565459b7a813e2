// A controller with a fake cloud on 127.0.0.1 and the field model on a register file:
// what the barrier commands and the cycle monitor need, without the start-up.
#pragma once

#include <memory>
#include <thread>
#include <string>

#include "app/controller.h"
#include "fake_http.h"
#include "field.h"
#include "support/temp_dir.h"

namespace zivarar::testing {

class ControllerRig {
 public:
  explicit ControllerRig(bool start_polling = true) {
    cloud.Route("POST", "/api/v2/gate/ask-help", [](const sim::RecordedRequest&) {
      return sim::Reply{200, R"({"code":200,"status":1,"message":"ok"})"};
    });
    cloud.Start();
    c = std::make_unique<control::Controller>();
    c->apiClient = std::make_unique<api::ApiClient>(api::ApiClientConfig{cloud.url(), 2, "u", "p", 0});
    c->params.Update([](api::Gate& g, api::Pinout& p) {
      g.GateID = "G01";
      g.Name = "Pintu 1";
      g.LocationName = "Mall";
      g.Type = "in";
      p = sim::PinoutOf();
      p.Loop2DebouncingTime = 300;
      p.RelayOpenDuration = 60;
      p.RelayCloseDuration = 60;
    });
    c->barrierTiming = control::BarrierTiming{std::chrono::milliseconds(600), std::chrono::milliseconds(10),
                                              std::chrono::seconds(1)};
    field.SetTravelTime(std::chrono::milliseconds(250));
    field.Start();
    auto regs = gpio::Registers::MapFile(field.path());
    c->gpioHandler = gpio::GpioHandler::NewGpioHandlerWith(c->pinout(), regs.value());
    c->gpioReady = c->gpioHandler.get();
    if (start_polling) c->gpioHandler->Start();
  }
  ~ControllerRig() {
    // Barrier watches end at their end position; give them that time before the
    // controller goes (in the process it is never torn down).
    (void)c->barrierTasks.WaitIdle(std::chrono::seconds(5));
    c->gpioHandler->Stop();
    field.Stop();
  }

  void SetTransaction(const std::string& plate, const std::string& ticket, const std::string& trx) {
    std::lock_guard<config::Transaction> lk(c->transaction);
    c->transaction.LicensePlate = plate;
    c->transaction.TicketId = ticket;
    c->transaction.TransactionId = trx;
  }

  TempDir dir;
  sim::FakeHttpServer cloud;
  sim::FieldSim field{dir.File("gpio.mem")};
  std::unique_ptr<control::Controller> c;
};

}  // namespace zivarar::testing
