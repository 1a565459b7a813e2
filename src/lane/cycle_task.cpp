/*
 * Ties work to the vehicle cycle it began in by passing a remembered cycle number with each flag
 * store or claim. When the flags answer that the cycle is over, Dropped logs it once for a task
 * and its copies. CycleScope puts a task in a thread-local pointer, where Current finds it.
 */
#include "lane/cycle_task.h"

#include <string>

#include "lane/lane.h"

namespace zivarar::control {

namespace {
thread_local const CycleTask* t_bound = nullptr;
}  // namespace

CycleTask::CycleTask(Lane& c, uint64_t cycle)
    : c_(&c), cycle_(cycle), logged_(std::make_shared<std::atomic<bool>>(false)) {}

CycleTask CycleTask::Current(Lane& c) {
  // A binding for another lane is ignored. The fallback task has a log flag of its own, so two
  // unbound calls can each log a drop.
  if (t_bound != nullptr && t_bound->c_ == &c) return *t_bound;
  return CycleTask(c, c.flag.Cycle());
}

// Only a snapshot, as the cycle can end right after. The setters below pass cycle_ along instead
// of relying on this test.
bool CycleTask::IsLive() const { return c_->flag.Cycle() == cycle_; }

bool CycleTask::Live(std::string_view what) const { return Kept(IsLive(), what); }

void CycleTask::Dropped(std::string_view what) const {
  if (logged_->exchange(true)) return;
  c_->log.Infof("stale task of cycle %d dropped: %s", cycle_, std::string(what));
}

bool CycleTask::Kept(bool stored, std::string_view what) const {
  if (!stored) Dropped(what);
  return stored;
}

config::Claim CycleTask::Claim(config::Guard g, std::string_view what) const {
  const config::Claim r = c_->flag.ClaimIn(cycle_, g);
  if (r == config::Claim::Stale) Dropped(what);
  return r;
}

config::Claim CycleTask::ClaimParkingRateCheck(std::string_view what) const {
  const config::Claim r = c_->flag.ClaimParkingRateCheckIn(cycle_);
  if (r == config::Claim::Stale) Dropped(what);
  return r;
}

bool CycleTask::SetState(config::Guard g, config::State v, std::string_view what) const {
  return Kept(c_->flag.SetStateIn(cycle_, g, v), what);
}
bool CycleTask::SetLPRChecked(bool v, std::string_view what) const {
  return Kept(c_->flag.SetLPRCheckedStatusIn(cycle_, v), what);
}
bool CycleTask::SetTransactionStatus(bool v, std::string_view what) const {
  return Kept(c_->flag.SetTransactionStatusIn(cycle_, v), what);
}
bool CycleTask::SetParkingRateChecked(bool v, std::string_view what) const {
  return Kept(c_->flag.SetParkingRateCheckedIn(cycle_, v), what);
}
bool CycleTask::SetPrinted(bool v, std::string_view what) const {
  return Kept(c_->flag.SetPrintedStatusIn(cycle_, v), what);
}
bool CycleTask::SetCheckParkingRateErrorCode(int v, std::string_view what) const {
  return Kept(c_->flag.SetCheckParkingRateErrorCodeIn(cycle_, v), what);
}
bool CycleTask::SetAskHelpType(const std::string& v, std::string_view what) const {
  return Kept(c_->flag.SetAskHelpTypeIn(cycle_, v), what);
}

// Points at the scope's own copy, so a temporary may be passed in. Scopes must end in reverse
// order on the thread that made them, or t_bound is left pointing at a dead copy.
CycleScope::CycleScope(const CycleTask& task) : previous_(t_bound), task_(task) { t_bound = &task_; }

CycleScope::~CycleScope() { t_bound = previous_; }

const CycleTask* BoundCycleTask() { return t_bound; }

}  // namespace zivarar::control
