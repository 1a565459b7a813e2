// Shared lane flags: one lock, one accessor per field, and guard claims as single
// locked test-and-set steps.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zivarar::config {

enum class State : int { Ready = 0, Processing = 1, Done = 2 };

class Flag {
 public:
  bool GetParkingRateChecked() const { return Get(rateChecked_); }
  void SetParkingRateChecked(bool v) { Set(rateChecked_, v); }
  bool GetTransactionStatus() const { return Get(transactionSuccess_); }
  void SetTransactionStatus(bool v) { Set(transactionSuccess_, v); }
  bool GetPrintedStatus() const { return Get(printed_); }
  void SetPrintedStatus(bool v) { Set(printed_, v); }
  void SetNFCLastUpdate(int64_t v) { Set(nfcLastUpdate_, v); }
  int64_t GetNFCLastUpdate() const { return Get(nfcLastUpdate_); }
  std::string GetGateLockState() const { return Get(gateLockState_); }
  void SetGateLockState(const std::string& v) { Set(gateLockState_, v); }
  bool GetLPRCheckedStatus() const { return Get(lprChecked_); }
  void SetLPRCheckedStatus(bool v) { Set(lprChecked_, v); }
  std::string GetGatePosition() const { return Get(gatePosition_); }
  void SetGatePosition(const std::string& v) { Set(gatePosition_, v); }
  int GetCheckParkingRateErrorCode() const { return Get(checkParkingRateErrorCode_); }
  void SetCheckParkingRateErrorCode(int v) { Set(checkParkingRateErrorCode_, v); }
  State GetCheckLprState() const { return Get(checkLprState_); }
  void SetCheckLprState(State v) { Set(checkLprState_, v); }
  State GetCheckParkingRateState() const { return Get(checkParkingRateState_); }
  void SetCheckParkingRateState(State v) { Set(checkParkingRateState_, v); }
  State GetGateInState() const { return Get(gateInState_); }
  void SetGateInState(State v) { Set(gateInState_, v); }
  State GetGateOutState() const { return Get(gateOutState_); }
  void SetGateOutState(State v) { Set(gateOutState_, v); }
  State GetLoop1FallState() const { return Get(loop1FallState_); }
  void SetLoop1FallState(State v) { Set(loop1FallState_, v); }
  State GetLoop1RiseState() const { return Get(loop1RiseState_); }
  void SetLoop1RiseState(State v) { Set(loop1RiseState_, v); }
  State GetLoop2FallState() const { return Get(loop2FallState_); }
  void SetLoop2FallState(State v) { Set(loop2FallState_, v); }
  State GetLoop2RiseState() const { return Get(loop2RiseState_); }
  void SetLoop2RiseState(State v) { Set(loop2RiseState_, v); }
  std::string GetAskHelpType() const { return Get(askHelpType_); }
  void SetAskHelpType(const std::string& v) { Set(askHelpType_, v); }

  // Guard claims: test and set to Processing in one locked step. True when claimed.
  // The LPR, parking-rate, gate-in and gate-out guards are refused unless Ready.
  bool ClaimCheckLpr() { return ClaimIfReady(checkLprState_); }
  bool ClaimCheckParkingRate() { return ClaimIfReady(checkParkingRateState_); }
  bool ClaimGateIn() { return ClaimIfReady(gateInState_); }
  bool ClaimGateOut() { return ClaimIfReady(gateOutState_); }
  // The exit's parking-rate request: refused while a rate is known or being asked
  // (rateChecked set, or the state not Ready); else sets rateChecked and Processing.
  bool ClaimParkingRateCheck();
  // The loop guards are refused only while Processing.
  bool ClaimLoop1Fall() { return ClaimUnlessProcessing(loop1FallState_); }
  bool ClaimLoop1Rise() { return ClaimUnlessProcessing(loop1RiseState_); }
  bool ClaimLoop2Fall() { return ClaimUnlessProcessing(loop2FallState_); }
  bool ClaimLoop2Rise() { return ClaimUnlessProcessing(loop2RiseState_); }

  // Clears the per-vehicle flags; nfcLastUpdate, gateLockState and gatePosition stay.
  void Reset();

 private:
  template <typename T> T Get(const T& f) const {
    std::lock_guard<std::mutex> lk(mu_);
    return f;
  }
  template <typename T> void Set(T& f, const T& v) {
    std::lock_guard<std::mutex> lk(mu_);
    f = v;
  }
  bool ClaimIfReady(State& s);
  bool ClaimUnlessProcessing(State& s);

  mutable std::mutex mu_;
  bool rateChecked_ = false;
  bool transactionSuccess_ = false;
  bool printed_ = false;
  int64_t nfcLastUpdate_ = 0;
  std::string gateLockState_;
  bool lprChecked_ = false;
  std::string gatePosition_;
  int checkParkingRateErrorCode_ = 0;
  State checkLprState_ = State::Ready;
  State checkParkingRateState_ = State::Ready;
  State gateInState_ = State::Ready;
  State gateOutState_ = State::Ready;
  State askHelpState_ = State::Ready;
  State loop1FallState_ = State::Ready;
  State loop1RiseState_ = State::Ready;
  State loop2FallState_ = State::Ready;
  State loop2RiseState_ = State::Ready;
  std::string askHelpType_;
};

}  // namespace zivarar::config
