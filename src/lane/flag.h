// Shared lane flags: one lock, one accessor per field, and guard claims as single
// locked test-and-set steps. Each vehicle cycle has a number of its own: Reset (and
// EndCycle) start a new one, and the cycle-bound stores and claims (the *In forms) take
// effect only while the cycle they name is still the current one, so a task of an ended
// cycle can never change the next vehicle's flags.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zivarar::config {

enum class State : int { Ready = 0, Processing = 1, Done = 2 };

// The State guards of the record, for the cycle-bound claims and stores.
enum class Guard { CheckLpr, CheckParkingRate, GateIn, GateOut, AskHelp };

// Outcome of a cycle-bound claim: claimed, refused (taken), or the cycle has ended.
enum class Claim { Claimed, Taken, Stale };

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
  std::string GetAskHelpType() const { return Get(askHelpType_); }
  void SetAskHelpType(const std::string& v) { Set(askHelpType_, v); }

  // Guard claims: test and set to Processing in one locked step. True when claimed.
  // The LPR, parking-rate, gate-in and gate-out guards are refused unless Ready.
  bool ClaimCheckLpr() { return ClaimNow(Guard::CheckLpr, nullptr); }
  bool ClaimCheckParkingRate() { return ClaimNow(Guard::CheckParkingRate, nullptr); }
  bool ClaimGateIn() { return ClaimNow(Guard::GateIn, nullptr); }
  bool ClaimGateOut() { return ClaimNow(Guard::GateOut, nullptr); }
  // The exit's parking-rate request: refused while a rate is known or being asked
  // (rateChecked set, or the state not Ready); else sets rateChecked and Processing.
  // cycle (if given) receives the cycle of the claim.
  bool ClaimParkingRateCheck(uint64_t* cycle = nullptr);

  // A claim of g now; cycle (if given) receives the cycle the claim was made in.
  bool ClaimNow(Guard g, uint64_t* cycle);

  // The current vehicle cycle.
  uint64_t Cycle() const { return Get(cycle_); }
  // Starts a new cycle without touching the flags: from here on the tasks of the ended
  // cycle store nothing. Returns the new cycle. The lane reset calls it before it clears
  // the records and again (through Reset) at its flag step, so the numbers only tell
  // cycles apart; they are not a count of vehicles.
  uint64_t EndCycle();

  // Cycle-bound forms: they act only while cycle is the current one. A claim answers
  // Stale and a store false (nothing changed) once that cycle has ended.
  Claim ClaimIn(uint64_t cycle, Guard g);
  Claim ClaimParkingRateCheckIn(uint64_t cycle);
  State GetState(Guard g) const;
  bool SetStateIn(uint64_t cycle, Guard g, State v);
  bool SetLPRCheckedStatusIn(uint64_t cycle, bool v) { return SetIn(cycle, lprChecked_, v); }
  bool SetTransactionStatusIn(uint64_t cycle, bool v) { return SetIn(cycle, transactionSuccess_, v); }
  bool SetParkingRateCheckedIn(uint64_t cycle, bool v) { return SetIn(cycle, rateChecked_, v); }
  bool SetPrintedStatusIn(uint64_t cycle, bool v) { return SetIn(cycle, printed_, v); }
  bool SetCheckParkingRateErrorCodeIn(uint64_t cycle, int v) { return SetIn(cycle, checkParkingRateErrorCode_, v); }
  bool SetAskHelpTypeIn(uint64_t cycle, const std::string& v) { return SetIn(cycle, askHelpType_, v); }

  // Clears the per-vehicle flags and starts a new cycle; nfcLastUpdate, gateLockState
  // and gatePosition stay.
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
  template <typename T> bool SetIn(uint64_t cycle, T& f, const T& v) {
    std::lock_guard<std::mutex> lk(mu_);
    if (cycle != cycle_) return false;
    f = v;
    return true;
  }
  // Caller holds mu_.
  State& Field(Guard g);
  bool TryClaimLocked(Guard g);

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
  std::string askHelpType_;
  uint64_t cycle_ = 1;
};

}  // namespace zivarar::config
