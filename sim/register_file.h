// The lane's side of the GPIO register file: a 4096-byte file that the controller maps
// as its BCM2835 GPIO block. Inputs are written into GPLEV0 (bit clear = active); the
// controller's GPSET0/GPCLR0 words are taken by exchanging them with 0.
#pragma once

#include <cstdint>
#include <string>

namespace zivarar::sim {

class RegisterFile {
 public:
  // Creates (or truncates) path with 4096 zero bytes and maps it; every pin level
  // starts high (inputs inactive).
  explicit RegisterFile(std::string path);
  ~RegisterFile();
  RegisterFile(const RegisterFile&) = delete;
  RegisterFile& operator=(const RegisterFile&) = delete;

  bool ok() const { return base_ != nullptr; }
  const std::string& path() const { return path_; }

  // Sets an input pin active (level low) or inactive (high).
  void SetActive(uint8_t pin, bool active);
  // Sets a pin's level bit directly (outputs read back on the SoC).
  void SetLevel(uint8_t pin, bool high);
  uint32_t Level0() const;
  // Takes the words written into GPSET0 / GPCLR0 since the last take.
  uint32_t TakeSet0();
  uint32_t TakeClear0();
  // Function select of a pin (0 input, 1 output).
  uint32_t Function(uint8_t pin) const;
  uint32_t Word(uint32_t offset) const;

 private:
  uint32_t* At(uint32_t offset) const;
  std::string path_;
  void* base_ = nullptr;
};

}  // namespace zivarar::sim
