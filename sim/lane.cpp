/*
 * Sets up a temporary folder and the fake peers, then forks the controller into it and follows its
 * output and its end. The constructor collects the peers' addresses first, because the gate
 * profile, config.yaml and the environment that StartController passes on are made from them. The
 * child writes standard output and error into one pipe; a reader thread moves the bytes into
 * output_ and wakes waiting callers through cv_, with mu_ guarding output_ and the pause flag.
 * WaitExit collects the child's status once and keeps it, and Kill relies on that, so the
 * destructor can end the controller before its peers go.
 */
#include "lane.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "command_client.h"

extern char** environ;

namespace zivarar::sim {

// Port 0 lets the kernel pick a port, and getsockname reads back which one. Closing the socket
// releases the number, so that the controller can bind it later.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string AlsaConfig(const std::string& wav_path) {
  // No sound card: the default device names a card that is not there (as on a board
  // without one; PortAudio cannot enumerate a configuration without any device).
  if (wav_path.empty()) return "pcm.!default { type hw card 31 }\n";
  // The file plugin writes the played sound to wav_path and passes it on to a null slave, so no
  // hardware is needed. The path goes between double quotes as it is and must not contain one.
  return "pcm.!default {\n  type file\n  slave.pcm { type null }\n  file \"" + wav_path +
         "\"\n  format \"wav\"\n}\n";
}

namespace {

// A fake program that appends its name and arguments (tab-separated) to calls.log.
std::string FakeProgram(const std::string& name, const std::string& log, const std::string& tail) {
  // The log line is written before tail runs, so a call is recorded even when tail replaces the
  // shell by exec. Name and log path stand in single quotes and must hold none themselves.
  return "#!/bin/sh\n{ printf '%s' '" + name + "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> '" +
         log + "'\n" + tail;
}

}  // namespace

std::string VirtualLane::AudioOutPath() const { return workdir_ + "/audio_out.wav"; }

// Reads back what FakeProgram wrote; without a log file the result is empty. Arguments must hold
// no tab or newline, since these separate the fields and the calls.
std::vector<std::vector<std::string>> ReadProgramCalls(const std::string& dir) {
  std::vector<std::vector<std::string>> out;
  std::ifstream f(dir + "/calls.log");
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> args;
    size_t start = 0;
    for (;;) {
      size_t tab = line.find('\t', start);
      // For "sudo\t-n\tls" the fields start at 0, 5 and 8; the last has no tab after it and runs
      // to the end of the line. Two tabs in a row give an empty argument, which is how an empty
      // one was logged.
      args.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    out.push_back(std::move(args));
  }
  return out;
}

void WriteFakeSystemPrograms(const std::string& dir, const std::vector<std::string>& activeUnits) {
  auto write = [&dir](const std::string& relative, const std::string& content) {
    std::filesystem::path p = std::filesystem::path(dir) / relative;
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  };
  const std::string calls = dir + "/calls.log";
  // exec looks its program up on PATH, so with bin/ first there "sudo systemctl stop x" reaches
  // the fake systemctl and leaves two log lines, one for each program.
  write("bin/sudo", FakeProgram("sudo", calls, "exec \"$@\"\n"));
  const std::string units = dir + "/units";
  std::error_code ec;
  std::filesystem::create_directories(units, ec);
  for (const std::string& u : activeUnits) write("units/" + u, "");
  // Dropping --user first leaves the verb in $1 and the unit in $2 either way: "--user start
  // a.service" creates units/user:a.service. The unit must follow the verb directly. Verbs not
  // listed do nothing and succeed.
  write("bin/systemctl",
        FakeProgram("systemctl", calls,
                    "u=''\nif [ \"$1\" = --user ]; then u=user:; shift; fi\n"
                    "f='" + units + "/'\"$u$2\"\n"
                    "case \"$1\" in\n"
                    "  is-active) if [ -e \"$f\" ]; then echo active; exit 0; fi; echo inactive; exit 3;;\n"
                    "  is-enabled) if [ -e \"$f.enabled\" ]; then echo enabled; exit 0; fi; echo disabled; exit 1;;\n"
                    "  start|restart) : > \"$f\";;\n"
                    "  stop) rm -f \"$f\";;\n"
                    "  enable) : > \"$f.enabled\";;\n"
                    "  disable) rm -f \"$f.enabled\";;\n"
                    "esac\nexit 0\n"));
  write("bin/journalctl",
        FakeProgram("journalctl", calls,
                    "printf '%s\\n' 'Dec 15 10:00:01 gate zivarar[1]: [INFO ] [CONTROL]: Gate Lock State: unlock' "
                    "'Dec 15 10:00:02 gate zivarar[1]: [INFO ] [UI     ]: Set Standby' "
                    "'Dec 15 10:00:03 gate zivarar[1]: [WARN ] [CONTROL]: UI mode updated to:light'\n"));
  // Files made by ofstream have no execute permission, and without it a PATH search would pass
  // over the fakes.
  for (const char* prog : {"sudo", "systemctl", "journalctl"}) {
    std::filesystem::permissions(std::filesystem::path(dir) / "bin" / prog, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
}

// Looks at the same marker file that the systemctl script creates and removes, so both give the
// same answer.
bool UnitActiveIn(const std::string& dir, const std::string& unit) {
  return std::filesystem::exists(std::filesystem::path(dir) / "units" / unit);
}

std::vector<std::vector<std::string>> VirtualLane::ProgramCalls() const { return ReadProgramCalls(workdir_); }

VirtualLane::VirtualLane(LaneOptions opts) : opts_(std::move(opts)) {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a literal.
  char tmpl[] = "/tmp/zivarar-lane-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  workdir_ = d ? d : "/tmp";
  cloud.Start();
  display.Start();
  bridge.Start();
  endpoints_.cloud_url = cloud.url();
  endpoints_.display_url = display.url();
  endpoints_.bridge_url = bridge.url();
  endpoints_.update_url = update.url();
  endpoints_.webserver_addr = opts_.webserver_host + ":" + std::to_string(FreePort());
  // The reader's port is a stable name (a link to its pseudo-terminal), so that a reader
  // unplugged and plugged in again is found where it was.
  card_reader_ = std::make_unique<StiReaderSim>();
  card_reader_->SetLink(workdir_ + "/ttyUSB-reader");
  endpoints_.card_port = workdir_ + "/ttyUSB-reader";
  cloud.UseLaneDefaults();
  // GateObject takes the payment key from card_reader_ and the addresses from endpoints_, so both
  // must be set before this call.
  cloud.SetGates(nlohmann::json::array({GateObject()}));
  WriteFile("config.yaml", DefaultConfigYaml());

  // Sound: a clocked card (speaker and microphone on FIFOs; the voice prompts are kept
  // as a WAV file) or none, the prompt files, fake system programs first on PATH, and
  // the connectivity check pointed at the bridge.
  if (opts_.sound_card) {
    sound_ = std::make_unique<PacedSound>(workdir_ + "/sound", AudioOutPath());
    WriteFile("alsa.conf", sound_->AlsaConfig());
    sound_->Start();
  } else {
    WriteFile("alsa.conf", AlsaConfig(""));
  }
  std::error_code ec;
#ifdef ZIVARAR_MEDIA_DIR
  std::filesystem::create_directories(std::filesystem::path(workdir_) / "media", ec);
  std::filesystem::create_directory_symlink(ZIVARAR_MEDIA_DIR, std::filesystem::path(workdir_) / "media" / "v2", ec);
#endif
  WriteFakeSystemPrograms(workdir_, opts_.active_units);
  const char* path = std::getenv("PATH");
  // emplace leaves an existing key alone, so a variable given in the options wins over the lane's
  // default.
  auto set_default = [this](const std::string& k, const std::string& v) { opts_.env.emplace(k, v); };
  set_default("PATH", workdir_ + "/bin:" + (path ? path : "/usr/bin:/bin"));
  set_default("ALSA_CONFIG_PATH", workdir_ + "/alsa.conf");
  set_default("ZIVARAR_CONNECTIVITY_URL", bridge.url() + "/generate_204");
  set_default("ZIVARAR_UPDATE_BASE_URL", update.url());
  // The fake update server's own key, in the lane's folder (which the controller sees
  // even with a /tmp of its own).
  std::filesystem::create_directories(std::filesystem::path(workdir_) / "update-keys", ec);
  // If the key folder cannot be opened, the iterator starts at its end and nothing is copied.
  for (const auto& e : std::filesystem::directory_iterator(update.KeysDir(), ec)) {
    std::filesystem::copy_file(e.path(), std::filesystem::path(workdir_) / "update-keys" / e.path().filename(), ec);
  }
  set_default("ZIVARAR_UPDATE_KEYS", workdir_ + "/update-keys");
  if (opts_.system_dirs) {
    // home and systemd under this root are the sources of the bind mounts in StartController,
    // which fail if the folders do not exist.
    for (const char* d : {"home/vorel/Programs/vorel-frontend", "home/vorel/Programs/vorel-embedded",
                          "home/vorel/.config/systemd/user", "systemd"}) {
      std::filesystem::create_directories(std::filesystem::path(SystemRoot()) / d, ec);
    }
  }
  if (opts_.install_copy) {
    std::filesystem::copy_file(opts_.binary, std::filesystem::path(workdir_) / "zivarar",
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
  field_ = std::make_unique<FieldSim>(workdir_ + "/gpio.mem");
  if (opts_.env.count("ZIVARAR_GPIO_MEM") == 0) opts_.env["ZIVARAR_GPIO_MEM"] = field_->path();

  // The ticket printer, with the vid:pid of the gate profile (decimal texts there).
  const auto props = GateObject()["property_list"];
  // Reads decimal text: "4660" becomes 0x1234. A missing key gives 0, text that does not start
  // with a number throws, and only the low 16 bits are kept.
  auto id = [&props](const char* key) {
    return static_cast<uint16_t>(std::stoul(props.value(key, std::string("0"))));
  };
  printer_ = std::make_unique<UsbPrinter>(UsbSimDir(), id("printer_vid"), id("printer_pid"));
  // The device is created even when it starts unplugged, because printer() dereferences the
  // pointer and a test may want to use it later.
  if (!opts_.printer_plugged) printer_->Unplug();
  scanner_ = std::make_unique<UsbQrScanner>(UsbSimDir(), id("qr_vid"), id("qr_pid"));
  if (!opts_.scanner_plugged) scanner_->Unplug();
  set_default("ZIVARAR_USB_SIM", UsbSimDir());

  // The lane's /tmp (the lane folder is directly under /tmp, so its mount point is
  // directly under the lane's /tmp), and the companion.
  std::filesystem::create_directories(TmpRoot() + "/" + std::filesystem::path(workdir_).filename().string(), ec);
  // The socket is created at the place that the controller will see as /tmp/zivarar_uds/uds.sock:
  // below TmpRoot() when that folder gets mounted over /tmp, otherwise in the machine's /tmp.
  if (opts_.companion) {
    companion_ = std::make_unique<FakeCompanion>((PrivateTmp() ? TmpRoot() : std::string("/tmp")) +
                                                 "/zivarar_uds/uds.sock");
  }
}

// A new mount namespace needs root. The constructor and StartController both ask here, so the
// companion's socket and the mounts agree.
bool VirtualLane::PrivateTmp() const { return opts_.private_tmp && ::geteuid() == 0; }

nlohmann::json VirtualLane::GateObject() const {
  nlohmann::json gate =
      opts_.exit_lane ? ExitLaneGate(opts_.gate_id, endpoints_) : EntryLaneGate(opts_.gate_id, endpoints_);
  gate["property_list"]["payment_key"] = card_reader_->config().keyHex;
  // Applied last, so the options can replace any profile value, the payment key included.
  for (const auto& [k, v] : opts_.properties) gate["property_list"][k] = v;
  return gate;
}

// The controller goes first, while its peers still answer, and the folder last, since the
// simulators keep files in it.
VirtualLane::~VirtualLane() {
  Kill();
  sound_.reset();
  field_->Stop();
  printer_.reset();
  scanner_.reset();
  card_reader_.reset();
  companion_.reset();
  cloud.Stop();
  display.Stop();
  bridge.Stop();
  update.Stop();
  if (!opts_.keep_workdir) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
}

std::string VirtualLane::DefaultConfigYaml() const {
  return "base_url: " + cloud.url() + "\n" +
         "user_name: gate-sim\n"
         "password: sim-secret-pass\n"
         "timeout: " + std::to_string(opts_.timeout_s) + "\n" +
         "renew_rate: " + std::to_string(opts_.renew_rate_s) + "\n" +
         "location: 7\n"
         "gate: " + opts_.gate_id + "\n";
}

// Replaces an existing file. Unlike the writer in WriteFakeSystemPrograms, it throws when the
// parent folder cannot be made.
void VirtualLane::WriteFile(const std::string& relative, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(workdir_) / relative;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// True means only that the fork worked. Failed mounts show up later as exit status 126, a failed
// chdir or exec as 127. An earlier controller must have ended, or the join waits for its output to
// close.
bool VirtualLane::StartController() {
  // A controller that has ended may be started again, as the service manager does.
  if (reader_.joinable()) reader_.join();
  // WaitExit returns a stored status at once, so one left from the last run would be taken for
  // this one's.
  exit_status_.reset();
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the controller, while the dup2 copies lack
  // the flag and stay open. A read end left in the controller would keep its writes from failing
  // once the reader is gone.
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  if (opts_.stdout_pipe_bytes > 0) ::fcntl(fds[0], F_SETPIPE_SZ, static_cast<int>(opts_.stdout_pipe_bytes));
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string k = kv.substr(0, kv.find('='));
    // Variables set in opts_.env are left out here and added below, so no name appears twice.
    if (opts_.env.count(k) == 0) env_store.push_back(kv);
  }
  for (const auto& [k, v] : opts_.env) env_store.push_back(k + "=" + v);
  // These pointers lead into the strings of env_store, which must not grow or change from here
  // until execve.
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::error_code canon_ec;
  // The path is made absolute because the child changes its folder before execve. Links are
  // resolved so that the /tmp test below judges the real place.
  std::string bin = std::filesystem::weakly_canonical(std::filesystem::absolute(opts_.binary), canon_ec).string();
  if (canon_ec) bin = std::filesystem::absolute(opts_.binary).string();
  field_->Start();
  const bool system_dirs = opts_.system_dirs && ::geteuid() == 0;
  const std::string home = SystemRoot() + "/home";
  const std::string units = SystemRoot() + "/systemd";
  const bool private_tmp = PrivateTmp();
  const std::string tmp_root = TmpRoot();
  // For /tmp/zivarar-lane-ab12cd this is tmp_root + "/zivarar-lane-ab12cd". The lane folder is
  // bound here first, then tmp_root over /tmp with MS_REC, which carries the inner bind along;
  // workdir_ then names the same folder as before.
  const std::string lane_in_tmp = tmp_root + "/" + std::filesystem::path(workdir_).filename().string();
  // A controller program under /tmp (a build folder there) must stay at its own path once
  // the lane's /tmp stands over the real one: its folder is bound into the lane's /tmp too.
  std::string bin_dir, bin_in_tmp;
  if (private_tmp) {
    const std::string dir = std::filesystem::path(bin).parent_path().string();
    // /tmp/build/zivarar gives dir "/tmp/build", and substr(4) leaves "/build" to append to
    // tmp_root. The lane folder and what lies below it are left out, being bound already.
    if (dir.rfind("/tmp/", 0) == 0 && dir != workdir_ && dir.rfind(workdir_ + "/", 0) != 0) {
      bin_dir = dir;
      bin_in_tmp = tmp_root + dir.substr(4);
      std::error_code ec;
      std::filesystem::create_directories(bin_in_tmp, ec);
    }
  }

  // Built before the fork: in a process with several threads the child should not allocate memory,
  // as another thread may have held the heap's lock.
  const std::string exec_failed = "[sim] cannot run " + bin + "\n";

  pid_ = ::fork();
  if (pid_ < 0) return false;
  // The child never returns from this block. It leaves by _exit, which skips the parent's exit
  // handlers and does not flush copied stdio buffers.
  if (pid_ == 0) {
    // The controller starts as the service manager starts it: default signal handling
    // (this process may ignore SIGPIPE), nothing blocked.
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(fds[1], STDOUT_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    // Making all mounts private comes before the first bind; otherwise, where the root mount is
    // shared, the binds would spread to the whole machine.
    if ((private_tmp || system_dirs) &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)) {
      const char msg[] = "[sim] cannot give the controller its own mounts\n";
      (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
      ::_exit(126);
    }
    // The lane's /home and /etc/systemd/system (bound before /tmp is replaced, while
    // their folders are still at their own paths).
    if (system_dirs && (::mount(home.c_str(), "/home", nullptr, MS_BIND, nullptr) != 0 ||
                        ::mount(units.c_str(), "/etc/systemd/system", nullptr, MS_BIND, nullptr) != 0)) {
      const char msg[] = "[sim] cannot give the controller its own /home and /etc/systemd/system\n";
      (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
      ::_exit(126);
    }
    // The lane's own /tmp; the lane folder with what is mounted in it (a test's small
    // disk) and the program's folder when under /tmp are bound into it at their own paths.
    if (private_tmp && (::mount(workdir_.c_str(), lane_in_tmp.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                        (!bin_dir.empty() &&
                         ::mount(bin_dir.c_str(), bin_in_tmp.c_str(), nullptr, MS_BIND, nullptr) != 0) ||
                        ::mount(tmp_root.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
      const char msg[] = "[sim] cannot give the controller its own /tmp\n";
      (void)!::write(STDERR_FILENO, msg, sizeof msg - 1);
      ::_exit(126);
    }
    // Done after the mounts, so that the path is looked up in the controller's own view of /tmp.
    if (::chdir(workdir_.c_str()) != 0) ::_exit(127);
    char* argv[] = {bin.data(), nullptr};
    ::execve(bin.c_str(), argv, envp.data());
    (void)!::write(STDERR_FILENO, exec_failed.data(), exec_failed.size());
    ::_exit(127);
  }
  ::close(fds[1]);
  // With no read end left, the controller's writes raise SIGPIPE or fail with EPIPE. No reader
  // thread runs, so output_ gains nothing from this run.
  if (opts_.stdout_closed) {
    ::close(fds[0]);
    return true;
  }
  out_fd_ = fds[0];
  // The parent has closed its write end, so read returns 0 once the controller and any process
  // that inherited its output have closed theirs. That ends the thread.
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(mu_);
        // The pause is tested between reads: a read already waiting when the pause begins can
        // still deliver one block of up to 4096 bytes.
        cv_.wait(lk, [this] { return !output_paused_; });
      }
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (opts_.echo) {
        ssize_t w = ::write(STDOUT_FILENO, buf, static_cast<size_t>(n));
        (void)w;
      }
      {
        std::lock_guard<std::mutex> lk(mu_);
        // Output of successive runs is joined together, so after a restart a search may find text
        // from the earlier run.
        output_.append(buf, static_cast<size_t>(n));
      }
      cv_.notify_all();
    }
    ::close(out_fd_);
  });
  return true;
}

bool VirtualLane::UnitActive(const std::string& unit) const { return UnitActiveIn(workdir_, unit); }

void VirtualLane::PauseOutput(bool paused) {
  {
    // Changing the flag under the lock keeps the reader from missing the wake-up between its test
    // and its wait.
    std::lock_guard<std::mutex> lk(mu_);
    output_paused_ = paused;
  }
  cv_.notify_all();
}

size_t VirtualLane::PendingOutputBytes() const {
  int n = 0;
  if (out_fd_ < 0 || ::ioctl(out_fd_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

bool VirtualLane::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lk(mu_);
  // The whole text is searched each time, so a needle split over two reads is found, and one that
  // is already there returns at once.
  return cv_.wait_for(lk, timeout, [&] { return output_.find(needle) != std::string::npos; });
}

bool VirtualLane::WaitInputsWatched(std::chrono::milliseconds timeout) const {
  if (!WaitForCommandServer(endpoints().webserver_addr, timeout)) return false;
  // One second of watching plus 200 ms of margin. It comes on top of timeout, which limits only
  // the wait for the server.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  return true;
}

size_t VirtualLane::CountOutput(const std::string& needle) const {
  std::lock_guard<std::mutex> lk(mu_);
  size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (size_t pos = output_.find(needle); pos != std::string::npos; pos = output_.find(needle, pos + 1)) ++n;
  return n;
}

std::string VirtualLane::Output() const {
  std::lock_guard<std::mutex> lk(mu_);
  return output_;
}

std::optional<int> VirtualLane::WaitExit(std::chrono::milliseconds timeout) {
  // waitpid hands out a child's status only once, so later calls get the stored one.
  if (exit_status_) return exit_status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // An exit code is kept as it is; a death by SIGTERM (15) gives 143.
      exit_status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // A paused reader would never reach the end of the pipe, and the join would hang.
      PauseOutput(false);
      if (reader_.joinable()) reader_.join();
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void VirtualLane::Kill() {
  // A controller blocked on a full pipe must be able to go on, or it might not get to act on
  // SIGTERM.
  PauseOutput(false);
  // Once the status has been collected, the kernel may give the pid to another process, so no
  // signal is sent then.
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGTERM);
    if (!WaitExit(std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      WaitExit(std::chrono::seconds(5));
    }
  }
  // Destroying a std::thread that is still joinable ends the whole program.
  if (reader_.joinable()) reader_.join();
}

}  // namespace zivarar::sim
