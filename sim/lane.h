// The virtual lane: the fakes of every peer around one real `zivarar` process that runs
// as a child in a temporary working directory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fake_cloud.h"
#include "fake_update.h"
#include "fake_companion.h"
#include "sti_reader.h"
#include "usb_qr_scanner.h"
#include "field.h"
#include "sound_rig.h"
#include "usb_printer.h"

namespace zivarar::sim {

struct LaneOptions {
  std::string binary;          // path of the zivarar binary
  std::string gate_id = "G01";
  bool exit_lane = false;
  int timeout_s = 5;           // config.yaml timeout
  int renew_rate_s = 0;        // config.yaml renew_rate
  bool echo = false;           // copy the controller's output to our standard output
  bool keep_workdir = false;
  std::map<std::string, std::string> env;  // extra environment of the controller
  bool sound_card = true;      // false: the ALSA configuration has no default device
  // Lane parameters changed in the gate profile's property_list (e.g. "check_lpr_delay",
  // "gate_lock_state"); values are texts as the cloud sends them.
  std::map<std::string, std::string> properties;
  bool printer_plugged = true;  // the simulated USB printer is present at start
  // Address the command server listens on (webserver_base_url is host:free port).
  std::string webserver_host = "127.0.0.1";
  // Run the controller (as root) in a private mount namespace whose /tmp is the lane's
  // own folder tmp/ (the lane folder bound back at its own path), so the companion
  // socket /tmp/zivarar_uds/uds.sock is the lane's. Without root the controller shares
  // the machine's /tmp.
  bool private_tmp = true;
  bool companion = true;  // the fake companion program listens on its socket
  bool scanner_plugged = true;  // the simulated USB QR scanner is present at start
  size_t stdout_pipe_bytes = 0;  // capacity of the controller's output pipe (0: the system's)
  bool stdout_closed = false;    // nobody reads the controller's output: its pipe is closed
  // Units the fake systemctl reports active from the start ("user:" before a unit of the
  // service user's own manager); a unit becomes active by start or restart, inactive by
  // stop. By default the companion services run, so nothing is installed.
  std::vector<std::string> active_units = {"frontend.service", "user:vazozir2.service"};
  // Run the controller (as root) in a private mount namespace where /home and
  // /etc/systemd/system are the lane's folders SystemRoot()/home and
  // SystemRoot()/systemd (separate mounts: a rename between them fails with EXDEV),
  // with the folders under /home/vorel that the installers use, empty.
  bool system_dirs = false;
  // Put a copy of the binary into the working directory as "zivarar" (the service's
  // install folder), the file the own update swaps.
  bool install_copy = false;
};

// ALSA configuration whose default device writes what is played into a WAV file
// (wav_path), or, with wav_path empty, one whose default device is a missing card.
std::string AlsaConfig(const std::string& wav_path);

// Fake system programs in <dir>/bin, each recording its arguments in <dir>/calls.log:
// sudo runs its arguments; systemctl keeps each unit's state as marker files in
// <dir>/units (is-active answers "active", status 0, or "inactive", status 3, as
// systemd does; start and restart make a unit active, stop inactive; is-enabled answers
// "enabled" or "disabled", status 1, after enable or disable); journalctl prints three
// journal lines. activeUnits are active from the start ("user:" + name for a unit of the
// service user's own manager; + ".enabled" for an enabled one).
void WriteFakeSystemPrograms(const std::string& dir, const std::vector<std::string>& activeUnits);
// The recorded calls, each as its argument vector with the program name first.
std::vector<std::vector<std::string>> ReadProgramCalls(const std::string& dir);
bool UnitActiveIn(const std::string& dir, const std::string& unit);

// A free TCP port on 127.0.0.1 at the time of the call.
int FreePort();

class VirtualLane {
 public:
  explicit VirtualLane(LaneOptions opts);
  ~VirtualLane();
  VirtualLane(const VirtualLane&) = delete;
  VirtualLane& operator=(const VirtualLane&) = delete;

  FakeCloud cloud;
  FakeDisplay display;
  FakeBridge bridge;
  FakeUpdateServer update;

  // The GPIO register file "gpio.mem" in the working directory with the barrier, loop,
  // button and relay models on it; the controller maps it through ZIVARAR_GPIO_MEM
  // (unless the options set that variable themselves).
  FieldSim& field() { return *field_; }
  // The ticket printer: a simulated USB device with the profile's vid:pid in the folder
  // ZIVARAR_USB_SIM points at.
  UsbPrinter& printer() { return *printer_; }
  // The ticket QR scanner: a simulated USB keyboard with the profile's vid:pid there too.
  UsbQrScanner& scanner() { return *scanner_; }
  // The e-money card reader: an emulator on a pseudo-terminal, named by the profile's
  // payment_port <workdir>/ttyUSB-reader, a link to it that follows an unplug and plug
  // (its payment_key is the emulator's key) unless the options set those.
  StiReaderSim& reader() { return *card_reader_; }
  std::string UsbSimDir() const { return workdir_ + "/usb"; }
  // The folders the controller sees as /home and /etc/systemd/system (system_dirs).
  std::string SystemRoot() const { return workdir_ + "/root"; }
  // Whether the fake systemctl reports the unit active ("user:" prefix as above).
  bool UnitActive(const std::string& unit) const;
  // The folder the controller sees as /tmp (with private_tmp, as root).
  std::string TmpRoot() const { return workdir_ + "/tmp"; }
  // Whether the controller runs with the lane's own /tmp.
  bool PrivateTmp() const;
  // The fake companion program on <TmpRoot>/zivarar_uds/uds.sock (null without one).
  FakeCompanion* companion() { return companion_.get(); }
  // The gate object the fake cloud lists for this lane (profile + options.properties).
  nlohmann::json GateObject() const;

  const std::string& workdir() const { return workdir_; }
  const LaneOptions& options() const { return opts_; }
  LaneEndpoints endpoints() const { return endpoints_; }
  // config.yaml as the lane writes it by default.
  std::string DefaultConfigYaml() const;
  void WriteFile(const std::string& relative, const std::string& content) const;
  // The voice prompts the controller played (WAV written by the sound rig).
  std::string AudioOutPath() const;
  // The lane's clocked sound card (null without one).
  PacedSound* sound() { return sound_.get(); }
  // Calls of the fake sudo, systemctl and journalctl, each as its argument vector with
  // the program name first, in call order.
  std::vector<std::vector<std::string>> ProgramCalls() const;

  // Starts the controller (config.yaml must be in place; the constructor writes the
  // default one), again once it has ended.
  bool StartController();
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const;
  // Waits until the controller watches its inputs and its first second of watching, in
  // which it takes no edge, has passed. The command server answers only once polling has
  // begun (the output is no mark: the lock state line comes first in the gate's settings,
  // before polling, and a test may not be reading the output).
  bool WaitInputsWatched(std::chrono::milliseconds timeout) const;
  // While paused, the controller's standard output is not read (its pipe fills up and
  // stays full, as a stalled journal would leave it).
  void PauseOutput(bool paused);
  // Bytes the controller wrote that are still waiting in its output pipe.
  size_t PendingOutputBytes() const;
  // Counts occurrences of needle in the output so far.
  size_t CountOutput(const std::string& needle) const;
  std::string Output() const;
  // Exit status (or 128 + signal); none when still running at the deadline.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  void Kill();
  pid_t pid() const { return pid_; }

 private:
  LaneOptions opts_;
  std::string workdir_;
  LaneEndpoints endpoints_;
  std::unique_ptr<FieldSim> field_;
  std::unique_ptr<UsbPrinter> printer_;
  std::unique_ptr<PacedSound> sound_;
  std::unique_ptr<UsbQrScanner> scanner_;
  std::unique_ptr<StiReaderSim> card_reader_;
  std::unique_ptr<FakeCompanion> companion_;
  pid_t pid_ = -1;
  int out_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string output_;
  bool output_paused_ = false;
  std::optional<int> exit_status_;
};

}  // namespace zivarar::sim
