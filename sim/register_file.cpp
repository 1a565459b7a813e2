/*
 * Plays the hardware side of a GPIO block over a shared file mapping. The constructor leaves base_
 * null if any step fails, and the accessors then return 0 or do nothing. Words are accessed
 * through atomic_ref because another process may map the same file and change them at any moment.
 */
#include "register_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace zivarar::sim {

namespace {
constexpr size_t kSize = 4096;
constexpr uint32_t kGPSET0 = 0x1C, kGPCLR0 = 0x28, kGPLEV0 = 0x34;
}  // namespace

RegisterFile::RegisterFile(std::string path) : path_(std::move(path)) {
  int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  if (::ftruncate(fd, kSize) != 0) {
    ::close(fd);
    return;
  }
  void* p = ::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return;
  base_ = p;
  std::atomic_ref<uint32_t>(*At(kGPLEV0)).store(0xFFFFFFFFu);
  std::atomic_ref<uint32_t>(*At(kGPLEV0 + 4)).store(0xFFFFFFFFu);
}

RegisterFile::~RegisterFile() {
  if (base_) ::munmap(base_, kSize);
}

uint32_t* RegisterFile::At(uint32_t offset) const {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(base_) + offset);
}

void RegisterFile::SetLevel(uint8_t pin, bool high) {
  if (!base_ || pin >= 32) return;
  std::atomic_ref<uint32_t> w(*At(kGPLEV0));
  if (high) {
    // An atomic read-modify-write, so concurrent changes to other pins' bits in this word are not
    // lost.
    w.fetch_or(1u << pin);
  } else {
    w.fetch_and(~(1u << pin));
  }
}

void RegisterFile::SetActive(uint8_t pin, bool active) { SetLevel(pin, !active); }

uint32_t RegisterFile::Level0() const { return base_ ? std::atomic_ref<uint32_t>(*At(kGPLEV0)).load() : 0; }

// Reading and zeroing in one step means a write landing in between cannot be wiped unseen.
uint32_t RegisterFile::TakeSet0() { return base_ ? std::atomic_ref<uint32_t>(*At(kGPSET0)).exchange(0) : 0; }

uint32_t RegisterFile::TakeClear0() { return base_ ? std::atomic_ref<uint32_t>(*At(kGPCLR0)).exchange(0) : 0; }

uint32_t RegisterFile::Word(uint32_t offset) const {
  return base_ ? std::atomic_ref<uint32_t>(*At(offset)).load() : 0;
}

// Each word holds ten pins of three bits: pin 17 is in the word at offset 4, shifted right by 21.
uint32_t RegisterFile::Function(uint8_t pin) const { return (Word((pin / 10) * 4) >> ((pin % 10) * 3)) & 7u; }

}  // namespace zivarar::sim
