/*
 * Maps one 4096-byte block of GPIO registers into the process and turns pin numbers into word
 * offsets and bit positions within it. Map chooses what stands behind the block, and the resulting
 * object keeps the mapping until its last shared owner lets go. The pin methods reach memory
 * through Load, Store and StoreSetClear, which use atomics on a register file and volatile
 * accesses on hardware. SetPullUp and SetOutput take several unlocked steps, so callers must not
 * overlap them.
 */
#include "hal/gpio_registers.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/platform.h"

namespace zivarar::gpio {

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

Result<void*> MapFd(int fd, off_t offset, const std::string& what) {
  // MAP_SHARED makes stores reach the device or the file; a private mapping would keep them in
  // this process. The mapping outlives fd, which the callers close at once.
  void* p = ::mmap(nullptr, kBlockSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  if (p == MAP_FAILED) return Error(Errno("gpio: cannot map " + what));
  return p;
}

// A short pause for the pull-up control sequence (the SoC wants 150 cycles).
void SettleDelay() { std::this_thread::sleep_for(std::chrono::microseconds(5)); }

}  // namespace

uint64_t GpioBaseFromCompatible(const std::string& compatible, bool* bcm2711) {
  std::stringstream ss(compatible);
  std::string item;
  if (bcm2711) *bcm2711 = false;
  // The value holds embedded NULs, so it is split on them and the first known entry wins:
  // "x\0brcm,bcm2711\0" skips "x", sets the flag and gives 0xFE200000.
  while (std::getline(ss, item, '\0')) {
    if (item == "brcm,bcm2835") return 0x20200000;
    if (item == "brcm,bcm2836" || item == "brcm,bcm2837") return 0x3F200000;
    if (item == "brcm,bcm2711") {
      if (bcm2711) *bcm2711 = true;
      return 0xFE200000;
    }
  }
  return 0;
}

Registers::Registers(void* base, size_t len, bool file_backed, bool bcm2711, std::string source)
    : base_(base), len_(len), file_backed_(file_backed), bcm2711_(bcm2711), source_(std::move(source)) {}

Registers::~Registers() { ::munmap(base_, len_); }

Result<std::shared_ptr<Registers>> Registers::MapFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error(Errno("gpio: cannot open register file " + path));
  struct stat st{};
  // Stores past the end of a file are not kept in it, and touching a whole page past the end
  // raises SIGBUS, so short files are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kBlockSize)) {
    ::close(fd);
    return Error("gpio: register file " + path + " must be a regular file of at least 4096 bytes");
  }
  auto p = MapFd(fd, 0, path);
  ::close(fd);
  if (!p.ok()) return p.error();
  return std::shared_ptr<Registers>(new Registers(p.value(), kBlockSize, true, false, path));
}

Result<std::shared_ptr<Registers>> Registers::Map() {
  if (const std::string file = CurrentPlatform().gpioMemFile; !file.empty()) return MapFile(file);
  std::string compatible;
  {
    std::ifstream in("/proc/device-tree/compatible", std::ios::binary);
    if (in) compatible.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  bool bcm2711 = false;
  uint64_t base = GpioBaseFromCompatible(compatible, &bcm2711);
  if (base != 0) {
    int fd = ::open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
    if (fd >= 0) {
      auto p = MapFd(fd, static_cast<off_t>(base), "/dev/mem");
      ::close(fd);
      if (p.ok()) {
        return std::shared_ptr<Registers>(new Registers(p.value(), kBlockSize, false, bcm2711, "/dev/mem"));
      }
      // A kernel that refuses the physical mapping still offers /dev/gpiomem.
    }
  }
  int fd = ::open("/dev/gpiomem", O_RDWR | O_SYNC | O_CLOEXEC);
  if (fd < 0) {
    std::string err = Errno("gpio: cannot open /dev/gpiomem");
    if (base == 0) err += " (no BCM283x GPIO block on this machine)";
    return Error(err);
  }
  // This device exposes the GPIO block at offset 0, so the physical base is not needed; bcm2711 is
  // still passed on below because the pull-up registers differ by SoC.
  auto p = MapFd(fd, 0, "/dev/gpiomem");
  ::close(fd);
  if (!p.ok()) return p.error();
  return std::shared_ptr<Registers>(new Registers(p.value(), kBlockSize, false, bcm2711, "/dev/gpiomem"));
}

uint32_t Registers::Load(uint32_t offset) const {
  auto* word = reinterpret_cast<uint32_t*>(static_cast<char*>(base_) + offset);
  if (file_backed_) return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
  return *reinterpret_cast<volatile uint32_t*>(word);
}

void Registers::Store(uint32_t offset, uint32_t v) {
  auto* word = reinterpret_cast<uint32_t*>(static_cast<char*>(base_) + offset);
  if (file_backed_) {
    std::atomic_ref<uint32_t>(*word).store(v, std::memory_order_release);
    return;
  }
  *reinterpret_cast<volatile uint32_t*>(word) = v;
}

// Zero bits in a hardware set or clear word leave their pins alone, so a plain store suffices
// there. In a file the opposite word is 0x0C bytes away: 0x20 pairs with 0x2C.
void Registers::StoreSetClear(uint32_t offset, uint32_t bits) {
  auto* word = reinterpret_cast<uint32_t*>(static_cast<char*>(base_) + offset);
  if (file_backed_) {
    // The latest write of a pin wins: withdraw a pending opposite write of the same
    // pins, so that the lane never sees both words for one pin in ambiguous order.
    const uint32_t opposite = offset < kGPCLR0 ? offset + (kGPCLR0 - kGPSET0) : offset - (kGPCLR0 - kGPSET0);
    auto* other = reinterpret_cast<uint32_t*>(static_cast<char*>(base_) + opposite);
    std::atomic_ref<uint32_t>(*other).fetch_and(~bits, std::memory_order_acq_rel);
    std::atomic_ref<uint32_t>(*word).fetch_or(bits, std::memory_order_acq_rel);
    return;
  }
  *reinterpret_cast<volatile uint32_t*>(word) = bits;
}

void Registers::SetPullUp(uint8_t pin) {
  if (!ValidPin(pin)) return;
  if (bcm2711_) {
    // Two bits per pin, 16 pins per word: pin 17 uses offset 0xE8 and shift 2.
    uint32_t off = kGPIO_PUP_PDN_CNTRL0 + (pin / 16) * 4;
    uint32_t shift = (pin % 16) * 2;
    Store(off, (Load(off) & ~(3u << shift)) | (1u << shift));  // 01 = pull-up
    return;
  }
  // Older SoCs latch the pull: GPPUD holds the mode, and a clock bit applies it to the chosen pin.
  // The mode must settle before the clock and be held during it; both are cleared afterwards.
  uint32_t clk = kGPPUDCLK0 + (pin / 32) * 4;
  Store(kGPPUD, 2);  // pull-up
  SettleDelay();
  Store(clk, 1u << (pin % 32));
  SettleDelay();
  Store(kGPPUD, 0);
  Store(clk, 0);
}

void Registers::SetOutput(uint8_t pin) {
  if (!ValidPin(pin)) return;
  // Three bits per pin, ten pins per word: pin 17 uses offset 0x04 and shift 21. The old field is
  // cleared before 001, output, goes in.
  uint32_t off = kGPFSEL0 + (pin / 10) * 4;
  uint32_t shift = (pin % 10) * 3;
  Store(off, (Load(off) & ~(7u << shift)) | (1u << shift));
}

bool Registers::Level(uint8_t pin) const {
  if (!ValidPin(pin)) return true;  // an unusable pin reads inactive (pulled up)
  return (Load(kGPLEV0 + (pin / 32) * 4) >> (pin % 32)) & 1u;
}

void Registers::Write(uint8_t pin, bool high) {
  if (!ValidPin(pin)) return;
  StoreSetClear((high ? kGPSET0 : kGPCLR0) + (pin / 32) * 4, 1u << (pin % 32));
}

}  // namespace zivarar::gpio
