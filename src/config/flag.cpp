/*
 * Every claim tests a state and moves it on under one hold of mu_, so two threads cannot both win
 * it; Reset takes the same lock.
 */
#include "config/flag.h"

namespace zivarar::config {

bool Flag::ClaimIfReady(State& s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (s != State::Ready) return false;
  s = State::Processing;
  return true;
}

// Done may be claimed again here, while ClaimIfReady refuses it until something sets Ready.
bool Flag::ClaimUnlessProcessing(State& s) {
  std::lock_guard<std::mutex> lk(mu_);
  if (s == State::Processing) return false;
  s = State::Processing;
  return true;
}

bool Flag::ClaimParkingRateCheck() {
  std::lock_guard<std::mutex> lk(mu_);
  if (rateChecked_ || checkParkingRateState_ != State::Ready) return false;
  rateChecked_ = true;
  checkParkingRateState_ = State::Processing;
  return true;
}

void Flag::Reset() {
  std::lock_guard<std::mutex> lk(mu_);
  rateChecked_ = transactionSuccess_ = printed_ = lprChecked_ = false;
  checkParkingRateErrorCode_ = 0;
  checkLprState_ = checkParkingRateState_ = gateInState_ = gateOutState_ = askHelpState_ =
      loop1FallState_ = loop1RiseState_ = loop2FallState_ = loop2RiseState_ = State::Ready;
  askHelpType_.clear();
}

}  // namespace zivarar::config
