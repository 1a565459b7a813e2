// Memory-mapped GPIO block of the BCM283x SoC: pull-up, direction, level, set, clear.
//
// On a board the block is mapped from /dev/mem at the SoC's GPIO base when the device
// tree names a BCM2835/6/7 or BCM2711 SoC (falling back to /dev/gpiomem when /dev/mem
// cannot be opened); on any other machine only /dev/gpiomem is tried, so /dev/mem of
// a PC is never touched. When the platform names a register file
// (gpioMemFile, from ZIVARAR_GPIO_MEM) that file (4096 bytes) is
// mapped at offset 0 and driven as a BCM2835 block; the virtual lane writes the input
// levels into GPLEV0 and exchanges GPSET0/GPCLR0 with 0 to see the relay writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/parameters.h"

namespace zivarar::gpio {

inline constexpr size_t kBlockSize = 4096;
// Register offsets in bytes.
inline constexpr uint32_t kGPFSEL0 = 0x00;
inline constexpr uint32_t kGPSET0 = 0x1C;
inline constexpr uint32_t kGPCLR0 = 0x28;
inline constexpr uint32_t kGPLEV0 = 0x34;
inline constexpr uint32_t kGPPUD = 0x94;
inline constexpr uint32_t kGPPUDCLK0 = 0x98;
inline constexpr uint32_t kGPIO_PUP_PDN_CNTRL0 = 0xE4;  // BCM2711 pull control
// BCM GPIO numbers the block drives (0..53, the pin-out's bound); others are ignored.
inline constexpr uint8_t kPinCount = api::kPinCount;

class Registers {
 public:
  ~Registers();
  Registers(const Registers&) = delete;
  Registers& operator=(const Registers&) = delete;

  // The block for this process: the platform's register file when it names one, else
  // the board's.
  static Result<std::shared_ptr<Registers>> Map();
  // A register file (at least 4096 bytes) driven as a BCM2835 block.
  static Result<std::shared_ptr<Registers>> MapFile(const std::string& path);

  static bool ValidPin(uint8_t pin) { return pin < kPinCount; }

  void SetPullUp(uint8_t pin);
  void SetOutput(uint8_t pin);
  // True when the pin's level is high.
  bool Level(uint8_t pin) const;
  // One write to GPSETn (high) or GPCLRn (low).
  void Write(uint8_t pin, bool high);

  const std::string& source() const { return source_; }

 private:
  Registers(void* base, size_t len, bool file_backed, bool bcm2711, std::string source);
  uint32_t Load(uint32_t offset) const;
  void Store(uint32_t offset, uint32_t v);
  // Set/clear words: a store on the SoC; in a register file the pin's bit is ORed in
  // (two pins written before the lane takes the word are both seen) and withdrawn from
  // the opposite word.
  void StoreSetClear(uint32_t offset, uint32_t bits);

  void* base_;
  size_t len_;
  bool file_backed_;
  bool bcm2711_;
  std::string source_;
};

// The SoC named by a device-tree "compatible" value (NUL-separated strings): its GPIO
// block's physical address, or 0 when it is not a BCM2835/6/7/BCM2711.
uint64_t GpioBaseFromCompatible(const std::string& compatible, bool* bcm2711);

}  // namespace zivarar::gpio
