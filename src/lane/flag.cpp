/*
 * Keeps the lane's per-vehicle flags and guards behind one mutex. A guard goes from Ready to
 * Processing in a single locked step, so of several tasks claiming it at once one wins. The
 * cycle-bound forms first compare the caller's cycle number with cycle_, and ending a cycle raises
 * that number, which cuts off the tasks of the vehicle before.
 */
#include "lane/flag.h"

namespace zivarar::config {

State& Flag::Field(Guard g) {
  switch (g) {
    case Guard::CheckLpr: return checkLprState_;
    case Guard::CheckParkingRate: return checkParkingRateState_;
    case Guard::GateIn: return gateInState_;
    case Guard::GateOut: return gateOutState_;
    case Guard::AskHelp: return askHelpState_;
  }
  // Reached only for a value outside the enum, which then shares AskHelp's state.
  return askHelpState_;
}

bool Flag::TryClaimLocked(Guard g) {
  State& s = Field(g);
  // Done refuses like Processing: a finished step can't be claimed again until something stores
  // Ready.
  if (s != State::Ready) return false;
  s = State::Processing;
  return true;
}

bool Flag::ClaimNow(Guard g, uint64_t* cycle) {
  std::lock_guard<std::mutex> lk(mu_);
  // Written even when the claim is refused, so the caller still learns the current cycle.
  if (cycle != nullptr) *cycle = cycle_;
  return TryClaimLocked(g);
}

Claim Flag::ClaimIn(uint64_t cycle, Guard g) {
  std::lock_guard<std::mutex> lk(mu_);
  // Tested before the guard: a task of an ended cycle hears Stale even if the guard is Ready.
  if (cycle != cycle_) return Claim::Stale;
  return TryClaimLocked(g) ? Claim::Claimed : Claim::Taken;
}

bool Flag::ClaimParkingRateCheck(uint64_t* cycle) {
  std::lock_guard<std::mutex> lk(mu_);
  if (cycle != nullptr) *cycle = cycle_;
  if (rateChecked_ || checkParkingRateState_ != State::Ready) return false;
  rateChecked_ = true;
  checkParkingRateState_ = State::Processing;
  return true;
}

Claim Flag::ClaimParkingRateCheckIn(uint64_t cycle) {
  std::lock_guard<std::mutex> lk(mu_);
  if (cycle != cycle_) return Claim::Stale;
  // Either mark alone refuses, so putting the state back to Ready isn't enough while rateChecked_
  // is still set.
  if (rateChecked_ || checkParkingRateState_ != State::Ready) return Claim::Taken;
  rateChecked_ = true;
  checkParkingRateState_ = State::Processing;
  return Claim::Claimed;
}

State Flag::GetState(Guard g) const {
  std::lock_guard<std::mutex> lk(mu_);
  return const_cast<Flag*>(this)->Field(g);
}

bool Flag::SetStateIn(uint64_t cycle, Guard g, State v) {
  std::lock_guard<std::mutex> lk(mu_);
  if (cycle != cycle_) return false;
  Field(g) = v;
  return true;
}

uint64_t Flag::EndCycle() {
  std::lock_guard<std::mutex> lk(mu_);
  return ++cycle_;
}

void Flag::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  rateChecked_ = transactionSuccess_ = printed_ = lprChecked_ = false;
  checkParkingRateErrorCode_ = 0;
  checkLprState_ = checkParkingRateState_ = gateInState_ = gateOutState_ = askHelpState_ = State::Ready;
  askHelpType_.clear();
  // Raised under the same lock as the clearing: no bound store can land between the two.
  ++cycle_;
}

}  // namespace zivarar::config
