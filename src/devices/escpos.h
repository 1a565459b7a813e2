// ESC/POS print jobs: a Writer assembles a job in memory from formatting commands and
// text (converted to code page 437) and sends the finished job to the USB printer in
// one OUT transfer.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log_format.h"
#include "hal/usb.h"

namespace zivarar::escpos {

// UTF-8 text as code page 437 bytes; an error when a character has no code page 437
// byte or the text is not valid UTF-8.
Result<std::string> ToCodePage437(std::string_view utf8);

class Writer {
 public:
  // An empty job for the printer vid:pid, to be sent with configuration cfgNum,
  // interface intfNum and alternate setting intfAlt.
  static Writer NewWriter(uint16_t vid, uint16_t pid, int cfgNum, int intfNum, int intfAlt);

  void SetUpsideDown(bool active);         // 1B 7B n
  void SetBold(bool active);               // 1B 45 n
  void SetAlign(std::string_view align);   // "left" / "center" / "right": 1B 61 n; else nothing
  void SetLeftMargin(double inch);         // 1D 4C nL nH, 180 units per inch
  void SetAreaWidth(double inch);          // 1D 57 nL nH, 180 units per inch
  void SetCharCode(uint8_t code);          // 1B 74 code

  // Appends the text in code page 437; when a character cannot be converted nothing is
  // appended and the error is returned.
  Error Text(std::string_view a);
  // Text, then a line feed when the text was appended.
  Error Textln(std::string_view a);
  // Formats the values into format (each %s takes one text) and appends it as Text.
  template <typename... A>
  Error Textf(std::string_view format, const A&... values) {
    return Text(logger::Sprintf(format, values...));
  }
  void NewLine();                          // 0A
  // The QR function group: model 2, module size, error correction H, store the data
  // (content raw), print the symbol. Content longer than the store command can carry
  // (65532 bytes) appends nothing and returns an error.
  Error Qr(std::string_view content, uint8_t size);
  void Print(uint8_t feed);                // 1B 64 feed
  void Cut();                              // 1B 6D

  // The assembled job.
  const usb::Bytes& Done() const { return buffer_; }
  // Sends data to the printer in one transfer: open by vid:pid, select the
  // configuration, claim the interface and alternate setting, write OUT endpoint 1. The
  // transfer ends at timeout_ms at the latest, or as soon as cancel is asked to stop.
  Error WriteRaw(const usb::Bytes& data, std::stop_token cancel = {}, int timeout_ms = usb::kOutTimeoutMs) const;

  bool upsideDown() const { return upsideDown_; }

 private:
  void Put(std::initializer_list<uint8_t> bytes) { buffer_.insert(buffer_.end(), bytes); }
  void PutUnits(uint8_t a, uint8_t b, double inch);

  usb::Bytes buffer_;
  uint16_t vid_ = 0;
  uint16_t pid_ = 0;
  int cfgNum_ = 0;
  int intfNum_ = 0;
  int intfAlt_ = 0;
  bool upsideDown_ = false;
};

}  // namespace zivarar::escpos
