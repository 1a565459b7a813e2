#include "app/controller.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "net/utils.h"
#include "hal/audio.h"
#include "base/task.h"
#include "base/global.h"
#include "lane/events.h"
#include "base/control_log.h"
#include "lane/lpr.h"
#include "lane/payment.h"
#include "lane/qr.h"
#include "lane/print_ticket.h"
#include "update/service_control.h"
#include "lane/transaction_flow.h"
#include "base/version.h"
#include "app/command_handlers.h"
#include "peers/icons.h"
#include "hal/microphone.h"
#include "devices/printer.h"
#include "hal/usb.h"
#include "net/lane_metrics.h"

namespace zivarar::control {

namespace {
std::atomic<Controller*> g_current{nullptr};
}  // namespace

Controller* Current() { return g_current.load(std::memory_order_acquire); }
void Publish(Controller* c) { g_current.store(c, std::memory_order_release); }

IntercomConfig IntercomConfigFrom(const api::Gate& g) {
  IntercomConfig ic;
  ic.SampleRate = g.SampleRate;
  ic.FrameSize = g.FrameSize;
  ic.Channels = g.ChannelsIntercom;
  ic.OpusWriteDuration = std::chrono::milliseconds(g.OpusWriteDuration);
  ic.InputGain = g.InputGain;
  ic.OutputGain = g.OutputGain;
  return ic;
}

std::vector<std::string> ParameterDump(const api::Gate& g, const api::Pinout& p) {
  using logger::Sprintf;
  std::string ads;
  for (size_t i = 0; i < g.TimedAdsUrl.size(); ++i) ads += (i ? " " : "") + g.TimedAdsUrl[i];
  return {
      Sprintf("Gate Location: %s", g.LocationName),
      Sprintf("Gate Name: %s", g.Name),
      Sprintf("Gate ID: %s", g.GateID),
      Sprintf("Gate Type: %s", g.Type),
      Sprintf("Vehicle Type: %s", g.VehicleType),
      Sprintf("Bridge Base URL: %s", g.BridgeBaseUrl),
      Sprintf("UI Base URL: %s", g.UiBaseUrl),
      Sprintf("Webserver Base URL: %s, Base URL: %s", g.WebserverBaseUrl, g.BaseUrl),
      Sprintf("Gate Lock State: %s", g.GateLockState),
      Sprintf("Max Opened Gate Duration: %d s", g.MaxOpenedGateDuration),
      Sprintf("Max Life Cycle Duration: %d s", g.MaxLifeCycleDuration),
      Sprintf("Check LPR Delay: %d ms", g.CheckLprDelay),
      Sprintf("Zivarar Delay Check Xendit: %d s", g.ZivararDelayCheckXendit),
      Sprintf("Loop2 Debouncing Time: %d ms", p.Loop2DebouncingTime),
      Sprintf("Dark Mode Time: %s", g.DarkModeTime),
      Sprintf("Show Ads: %t", g.ShowAds),
      Sprintf("Ads Width: %d, Ads Height: %d", g.AdsWidth, g.AdsHeight),
      Sprintf("Ads Start Date: %s, Ads Stop Date: %s", g.AdsStartDate, g.AdsStopDate),
      Sprintf("Pin Loop1: %d", p.Loop1),
      Sprintf("Pin Loop2: %d", p.Loop2),
      Sprintf("Pin Limit Up: %d", p.LimitUp),
      Sprintf("Pin Limit Down: %d", p.LimitDown),
      Sprintf("Pin Ticket: %d", p.Ticket),
      Sprintf("Pin Emergency: %d", p.Emergency),
      Sprintf("Pin Relay1: %d", p.Relay1),
      Sprintf("Pin Relay2: %d", p.Relay2),
      Sprintf("Pin Relay3: %d", p.Relay3),
      Sprintf("Pin Relay4: %d", p.Relay4),
      Sprintf("Pin Relay5: %d", p.Relay5),
      Sprintf("Relay Open Duration: %d ms", p.RelayOpenDuration),
      Sprintf("Relay Close Duration: %d ms", p.RelayCloseDuration),
      Sprintf("QR VID: %d", p.QRVID),
      Sprintf("QR PID: %d", p.QRPID),
      Sprintf("QR Endpoint: %d", p.QREndpoint),
      Sprintf("Printer VID: %d", p.PrinterVID),
      Sprintf("Printer PID: %d", p.PrinterPID),
      // The same ids as lsusb shows them.
      "QR USB id: " + usb::IdText(static_cast<uint16_t>(p.QRVID), static_cast<uint16_t>(p.QRPID)),
      "Printer USB id: " + usb::IdText(static_cast<uint16_t>(p.PrinterVID), static_cast<uint16_t>(p.PrinterPID)),
      Sprintf("STI Port: %s", p.STIPort),
      Sprintf("Version Update URL: %s", g.VersioUpdateUrl),
      Sprintf("Version FE Update URL: %s", g.VersionFEUpdateURL),
      Sprintf("OTA FE Download: %d minutes", g.OTAFEDownload),
      Sprintf("OTA FE Schedule: %s", g.OTAFESchedule),
      Sprintf("Restart FE Delay: %d s", g.RestartFeDelay),
      Sprintf("Intercom Frame Size: %d", g.FrameSize),
      Sprintf("Intercom Sample Rate: %d", g.SampleRate),
      Sprintf("Intercom Channels: %d", g.ChannelsIntercom),
      Sprintf("Intercom Opus Write Duration: %d ms", g.OpusWriteDuration),
      Sprintf("Intercom Input Gain: %v", g.InputGain),
      Sprintf("Intercom Output Gain: %v", g.OutputGain),
  };
}

void SetupGpio(Controller& c, const api::Pinout& pinout) {
  c.gpioHandler = gpio::GpioHandler::NewGpioHandler(pinout);
  c.gpioReady.store(c.gpioHandler.get(), std::memory_order_release);
  // The lane's vehicle, barrier, button and indicator handlers; the GPIO handler runs
  // each on a task of its own (the ticket button on its polling thread).
  RegisterLaneHandlers(c, *c.gpioHandler);
  struct Slot {
    const char* handler;
    bool registered;
  };
  const gpio::GpioHandler& h = *c.gpioHandler;
  const Slot slots[] = {
      {"limitDownFallHandler", static_cast<bool>(h.onLimitDownFallHandler)},
      {"limitDownRiseHandler", static_cast<bool>(h.onLimitDownRiseHandler)},
      {"limitTopFallHandler", static_cast<bool>(h.onLimitTopFallHanlder)},
      {"limitTopRiseHandler", static_cast<bool>(h.onLimitTopRiseHanlder)},
      {"loop1FallHandler", static_cast<bool>(h.onLoop1FallHandler)},
      {"loop1RiseHandler", static_cast<bool>(h.onLoop1RiseHandler)},
      {"loop2FallHandler", static_cast<bool>(h.onLoop2FallHandler)},
      {"loop2RiseHandler", static_cast<bool>(h.onLoop2RiseHandler)},
      {"indicatorHandler", static_cast<bool>(h.onIndicatorHandler)},
      {"emergencyButtonHandler", static_cast<bool>(h.onEmergencyButtonHandler)},
      {"ticketButtonHandler", static_cast<bool>(h.onTicketButtonHandler)},
  };
  for (const Slot& s : slots) {
    if (!s.registered) c.log.Warnf("GPIO event handler %s not implemented yet", s.handler);
  }
}

void RegisterUpdateHandlers(Controller& c, api::ApiServer& s) {
  Controller* cp = &c;
  s.OnFirmwareUpdateState([cp](const std::string& url) {
    // An operator asks for the update: a failed start-up update's back-off ends.
    ForgetFailedUpdate();
    return cp->firmware->firmwareUpdate(url);
  });
  s.OnIsRollbackableState([cp] {
    auto r = cp->firmware->isRollbackable();
    return api::RollbackCheck{r.ok() && *r, r.ok() ? Error() : r.error()};
  });
  s.OnRollbackState([cp] { return cp->firmware->rollbackFirmware(); });
  s.OnGetZivararVersion([cp] {
    const api::Gate g = cp->gate();
    auto v = getZivararVersionHandler(g.GateID, g.LocationName);
    if (!v.ok()) return api::ZivararVersionInfo{{}, {}, {}, {}, {}, {}, v.error()};
    const VersionRecord& r = v->record;
    return api::ZivararVersionInfo{v->gate, v->location, r.zivararCurrent, r.zivararOta, r.feCurrent, r.feOta, {}};
  });
}

void EndForReaderMissingAtStart(Controller& c, const Error& err) {
  if (!paymentSerialErrorHandler(c, err)) ExitProcess(c, 0);
}

Error StartScannerAndReader(Controller& c, const LaneDevices& devices) {
  Controller* cp = &c;
  // The scanner loop keeps its own copy of the pin-out for its whole life.
  c.qrScanner = std::jthread([cp, pin = c.pinout(), run = devices.runScanner](std::stop_token st) {
    SetThreadName("scanner");
    run(pin, [cp](const std::string& data) { qrHandler(*cp, data); }, st);
  });

  const api::Gate gate = c.gate();
  if (gate.Type != "out" || gate.STIDisable) return {};
  const api::Pinout pin = c.pinout();
  // A failure to open is the caller's to end, beside the command server; the session
  // reports later serial errors itself.
  auto opening = std::make_shared<std::atomic<bool>>(true);
  auto opened = devices.openReader(
      pin.STIKey, pin.STIPort,
      [cp, opening](const Error& err) {
        if (!opening->load()) paymentSerialErrorHandler(*cp, err);
      },
      [cp] { return cp->transaction.GetIsLprDetected(); },
      c.ui ? payment::AlertFn(c.ui->AlertCallback()) : payment::AlertFn());
  opening->store(false);
  if (!opened.ok()) return opened.error();
  payment::STI& sti = *opened.value();
  sti.OnSetSaveFile(SaveFileCsv);
  sti.SetLoopReader([cp] { return cp->loop1Occupied(); });
  sti.SetReadcardCallback([cp](const std::string& cardType, const std::string& cardNumber, uint32_t balance) {
    stiOut(*cp, cardType, cardNumber, balance);
  });
  sti.SetDeductCallback([cp](const std::string& cardType, const std::string& cardNumber, uint32_t balance,
                             const std::string& settlement, const Error& err) {
    stiDeductHandler(*cp, cardType, cardNumber, balance, settlement, err);
  });
  sti.SetReadTransactionStatus([cp] { return cp->flag.GetTransactionStatus(); });
  sti.SetTempTransaction([cp] { return GetTemporaryData(*cp); });
  sti.SetChargeFor([cp] { return ChargeForNow(*cp); });
  sti.SetRecoveredCallback([cp](const payment::JournalEntry& e, const paymentreader::Transaction& rec) {
    OnRecoveredCharge(*cp, e, rec);
  });
  sti.SetIdleHook([cp] { FinishUnfinishedCharges(*cp); });
  // The reader's ids are fetched before the record is locked.
  const std::string tid = sti.GetTID();
  const std::string mid = sti.GetMID();
  {
    std::lock_guard<config::Transaction> lk(c.transaction);
    c.transaction.TID = tid;
    c.transaction.MID = mid;
  }
  // Before the first pass: what the journal holds of charges the lane did not finish
  // (it died in the middle) is written and delivered, and charges without an outcome are
  // resolved from the reader.
  FinishUnfinishedCharges(c);
  sti.RecoverCharges();
  ReportOpenCharges(c);
  // Whether the charged vehicle is still at loop 1 is read from the poller's first sample.
  for (int i = 0; i < 200 && c.gpioHandler && !c.gpioHandler->LastSampleTime(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  HoldUnreleasedExits(c);
  c.stiSession = std::move(opened.value());
  c.stiPort = std::make_unique<StiPort>(sti);
  c.sti.store(c.stiPort.get(), std::memory_order_release);
  c.stiRunner = std::jthread([&sti](std::stop_token st) {
    SetThreadName("card-session");
    sti.Run(st);
  });
  SetDeviceUp(Device::kReader, true);
  return {};
}

LaneStatus CurrentLaneStatus(const Controller& c) {
  LaneStatus s;
  const api::Gate gate = c.gate();
  s.gateId = gate.GateID;
  s.type = gate.Type;
  if (int64_t ms = c.lastVehicleMs.load(std::memory_order_relaxed); ms != 0) {
    s.lastVehicle = TimePoint(std::chrono::milliseconds(ms));
  }
  s.cloudReachable = c.apiClient && c.apiClient->CloudReachable();
  if (gpio::GpioHandler* g = c.gpioReady.load(std::memory_order_acquire)) {
    if (auto t = g->LastSampleTime()) s.pollerAge = gpio::SteadyClock::now() - *t;
  }
  {
    std::lock_guard<std::mutex> lk(c.endingMu);
    s.ending = c.ending;
  }
  return s;
}

bool NewController(const config::Config& cfg, Executor& executor, PeriodicWork& periodic, ServiceNotifier notifier) {
  // The controller lives for the rest of the process; it is never torn down.
  auto* c = new Controller(&executor);
  auto& log = c->log;

  // Control logger, the interface loggers, icon URLs.
  log.SetWriteFilesEnable(config::GlobalLogPath, config::GlobalGateID);
  log.SetDefaultStyle();
  api::InitLogApi();
  icons::InitIcons(cfg);

  c->serverTimeoutTime = cfg.Timeout;

  // Initial flags.
  initFlag(*c);

  // Servers and clients: the command server's routes (it listens at the end of
  // start-up), then the cloud client with the first login.
  c->apiServer = api::ApiServer::NewApiServer();
  c->apiClient = api::ApiClient::NewApiClient(
      api::ApiClientConfig{cfg.BaseUrl, cfg.Timeout, cfg.UserName, cfg.Password, cfg.RenewRate});
  c->apiClient->ScheduleRenewal(periodic);
  Publish(c);

  // Gate parameters: without them the lane cannot run.
  {
    api::Gate g;
    api::Pinout p;
    if (Error err = c->apiClient->GetParameters(cfg.Location, cfg.Gate, g, p)) {
      log.Error(err.text());
      log.Error(api::ParametersNotObtained(err, cfg.Location, cfg.Gate));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      logger::FlushAndExit(1);
    }
    c->params.Update([&](api::Gate& gg, api::Pinout& pp) {
      gg = std::move(g);
      pp = std::move(p);
    });
  }
  const api::Gate gate = c->gate();
  const api::Pinout pin = c->pinout();

  // Intercom settings and the buffer pool (the audio engine that uses them starts later).
  c->intercomCfg = IntercomConfigFrom(gate);
  pcmPool().Prepare(c->intercomCfg.FrameSize);

  // NFC reader service; its outcome is not looked at (a call that hangs is stopped
  // after a while and logged).
  (void)ManageSystemService("nfc.service", true);

  // Mode warnings.
  if (gate.HO) log.Warn("RUNNING HO GATE MODE");
  if (gate.STIDisable) log.Warn("STI PAYMENT DISABLED!");

  // Parameter dump.
  for (const auto& line : ParameterDump(gate, pin)) log.Info(line);

  // Display client, its mode watcher and ad settings.
  // The ad settings go in before the watcher starts, so its first screen carries them.
  c->ui = std::make_unique<api::ApiUI>(gate.UiBaseUrl, std::vector<std::string>{}, kVersion);
  RefreshAdsConfig(*c->ui, gate);
  c->ui->SetAdsStatus(gate.ShowAds);
  c->ui->SetAdsSize(gate.AdsWidth, gate.AdsHeight);
  ScheduleModeWatcher(periodic, *c->ui, [c] { return c->gate().DarkModeTime; });
  c->displayRestarter = std::make_unique<DisplayRestarter>(DisplayRestarter::Deps{
      c->ui.get(), [c] { return c->loop1Occupied(); }, [c] { return c->gate().RestartFeDelay; }, {}, {}});

  // First screen, retried in the background until the display answers.
  c->standbyRetry = std::jthread([c](std::stop_token st) {
    SetThreadName("standby-retry");
    RetryStandby([c] { return c->ui->Standby(); }, [&st](std::chrono::seconds d) { return SleepFor(st, d); });
  });

  // Own update check: another build on the update server is installed now and the
  // process ends (status 1) for the service manager to start it.
  c->firmware = std::make_unique<FirmwareUpdater>();
  const std::string latest = StartupUpdateCheck(*c->firmware, gate.VersioUpdateUrl, c->ui.get(), Clock::now());

  // The display application's service: installed when it is not running, updated on
  // its schedule.
  c->feService = std::make_unique<FEService>(FEService::Deps{
      [c] { return c->loop1Occupied(); }, [c] { return c->gate(); }, [c] { return c->ui->Standby(); }});
  // An installer's fault that it cannot go on from ends the process (fatal log); the
  // service manager starts it again.
  const FatalFn endProcess = [](const Error& err) { Log().Fatal(err.text()); };
  c->feService->OnFatal(endProcess);
  auto fe = getFEVersion(gate.VersionFEUpdateURL);
  if (!fe.ok()) {
    log.Info("FE service install: failed to get FE service installation parameters");
    log.Info("FE version file " + gate.VersionFEUpdateURL + ": " + fe.error().text());
  } else {
    c->feService->SetInstallation(*fe);
  }
  c->feService->Install();
  c->feService->StartFEScheduler(periodic);

  // Version record: this build, and the latest versions found when they were found.
  if (Error err = UpdateVersionZivarar([&](VersionRecord& r) {
        r.zivararCurrent = kVersion;
        if (!latest.empty()) r.zivararOta = latest;
        if (fe.ok() && !fe->version.empty()) r.feOta = fe->version;
      })) {
    log.Error("version record: " + err.text());
  }
  // The companion program: its socket channel, and its service, installed when it is
  // not running.
  c->service2 = std::make_unique<ZivararService2>();
  // A CSV turn left "busy" by a run that died holding it is given back before anything
  // uses the file.
  if (auto st = c->service2->SetGetCsvState("idle"); !st.ok()) {
    log.Info("companion CSV state not set to idle at start: " + st.error().text());
  }
  c->service2Installer = std::make_unique<Service2Installer>(*c->service2, [c] { return c->gate().Type; });
  c->service2Installer->OnFatal(endProcess);
  if (auto s2 = getLatestVersion(gate.VersionService2UpdateUrl); !s2.ok()) {
    log.Info("Service 2 install: failed to get manless 2 service installation parameters");
    log.Info("Service 2 version file " + gate.VersionService2UpdateUrl + ": " + s2.error().text());
  } else {
    log.Info("Service 2 install: success get manless 2 service installation parameters, continue to service "
             "installation");
    c->service2Installer->SetInstallation(*s2);
    c->service2Installer->Install();
  }

  // Failed-transaction log file.
  log.Info("LogCSVService initialized with file path: ", kFailedTransactionFile);
  c->logCSVService = std::make_unique<LogCSVService>(kFailedTransactionFile);
  if (gate.Type == "out" && !gate.STIDisable) {
    Error err;
    c->paymentJournal = payment::PaymentJournal::Open(kPaymentJournalFile, &err);
    if (err) log.Error("payment journal: " + err.text() + ": card charges are refused until it can be written");
    c->journal = c->paymentJournal.get();
  }

  // Bridge and tracking.
  c->apiClient->SetBrideBaseUrl(gate.BridgeBaseUrl);
  c->tracking.Reset();
  {
    std::lock_guard<std::mutex> lk(c->tracking.mutex);
    c->tracking.GateId = gate.GateID;
    c->tracking.LocationId = std::to_string(cfg.Location);
    c->tracking.senderHandler = TrackingSender(c->apiClient.get());
    c->tracking.codeSink = [c](const std::string& code) { c->apiClient->SetTrackingCode(code); };
  }
  // Bridge telemetry: the indicator handler may use it as soon as the GPIO task runs; the
  // periodic reporter starts at the end of start-up.
  c->telemetry = std::make_unique<Telemetry>(c->apiClient.get(), [c] { return c->gate().GateID; });
  // Printer ids.
  printer::SetPID(static_cast<uint16_t>(pin.PrinterPID));
  printer::SetVID(static_cast<uint16_t>(pin.PrinterVID));
  SetPrintAlert(c->ui->AlertCallback(), icons::GagalCetakStrukIn, icons::GagalCetakStrukOut);

  // Cycle monitor, and the GPIO handler with its event handlers. The monitor and the
  // lock state, which those handlers use, are in place before the polling task starts.
  c->cycleMonitor = NewCycleMonitor(*c, gate.MaxLifeCycleDuration);
  c->cycleRecord = std::make_unique<CycleRecord>(config::GlobalLogPath + "/" + kCycleRecordFile, kCycleRecordBytes);
  SetupGpio(*c, pin);
  c->flag.SetGateLockState(gate.GateLockState);
  c->gpioHandler->Start();

  // Voice prompts. Without a speaker the operator is called; when even that fails the
  // lane gives up.
  if (Error err = audio::Initialize(c->ui->AlertCallback()); err) {
    const std::string type = "emergency_speakerdisconnected";
    if (AskDeviceHelp(*c, type)) {
      log.Errorf("Help sent. ask type: %s", type);
      return false;
    }
    log.Infof("Help sent. ask type: %s success", type);
  } else {
    c->voicePrompts = true;
  }

  // Intercom audio: the devices stay open for the life of the process. Without them the
  // lane runs on; each offer tries the engine again.
  if (Error err = microphone::Initialize()) log.Error("Failed to initialize microphone: " + err.text());
  if (Error err = StartAudioEngine(c->intercomCfg)) log.Errorf("Failed to start audio engine: %v", err.text());
  // QR scanner and, on an exit lane that charges cards, the card reader session.
  LaneDevices devices;
  devices.runScanner = [](const api::Pinout& p, qr::Callback cb, std::stop_token st) {
    return qr::Initialize(p, std::move(cb), st);
  };
  devices.openReader = [c](const std::string& key, const std::string& port, std::function<void(const Error&)> errorCb,
                          std::function<bool()> lprDetectorCb, payment::AlertFn ui) {
    payment::Options opts;
    opts.readerOutIcon = icons::ScannerTidakTerhubung;
    opts.payByQrisIcon = icons::PembayaranQRIS;
    opts.journal = c->journal;
    return payment::STI::Initialize(key, port, std::move(errorCb), std::move(lprDetectorCb), std::move(ui), opts);
  };
  const Error readerMissing = StartScannerAndReader(*c, devices);

  // A card that the NFC reader service reports opens an entry with it.
  c->stiIn = [c](const std::string& cardType, const std::string& cardNumber, uint32_t balance) {
    stiIn(*c, cardType, cardNumber, balance);
  };

  // Command server handlers; the token, when config.yaml sets one, guards every command
  // but ping.
  RegisterServerHandlers(*c, *c->apiServer);
  RegisterUpdateHandlers(*c, *c->apiServer);
  c->apiServer->SetCommandToken(cfg.CommandToken);
  if (auto allowed = AddressAllowList::Parse(cfg.CommandAllow); allowed.ok()) {
    if (!allowed->empty()) log.Info("command server: connections only from " + allowed->text());
    c->apiServer->SetAllowedSources(std::move(*allowed));
  }
  if (cfg.CommandToken.empty() && cfg.CommandAllow.empty()) {
    log.Warn("command server: neither command_token nor command_allow is set in config.yaml: any host on the "
             "network may command the lane (open the barrier, change the cloud's address, name update URLs)");
  }

  // Lock state (stored in the flags before polling began).
  log.Info("Gate Lock State: " + gate.GateLockState);
  if (gate.GateLockState == "lock") {
    c->flag.SetGatePosition("opening");
    c->gpioHandler->OpenGate();
  }

  // Telemetry: board load to the bridge every 10 s.
  c->telemetry->loggerHandlerRoutine(periodic);

  // The lane serves: the service manager hears so, and from now on the watchdog pings
  // while the input poller samples.
  c->watchdog = std::make_unique<ServiceWatchdog>(std::move(notifier), [c] { return CurrentLaneStatus(*c); });
  c->watchdog->Ready();
  // A reader missing at start-up ends the run beside the command server, which answers
  // (the metrics among it) while the lane pauses before its exit.
  if (readerMissing) Spawn([c, readerMissing] { EndForReaderMissingAtStart(*c, readerMissing); });

  // The command server serves on its own threads for the rest of the process's life. When
  // the address cannot be served, say why (the process ends with status 0).
  log.Info("Web server listen on " + gate.WebserverBaseUrl);
  if (Error err = c->apiServer->Start(gate.WebserverBaseUrl)) {
    log.Error("Web server stopped: " + err.text());
    return false;
  }
  return true;
}

}  // namespace zivarar::control
