// The vehicle cycle a task of the lane belongs to. A task takes its cycle when it starts
// (usually from the claim of its guard); once the lane reset has started the next cycle,
// the task's guard and flag stores, screens and voice prompts are dropped, with one info
// line per task ("stale task of cycle N dropped: <what>"). A task binds its cycle to its
// thread with CycleScope; the steps it calls take it with CycleTask::Current, and the
// tasks it spawns (SpawnFlowTask) inherit it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lane/flag.h"

namespace zivarar::control {

struct Lane;

class CycleTask {
 public:
  CycleTask(Lane& c, uint64_t cycle);
  // The task bound to this thread, or else a task of the lane's current cycle.
  static CycleTask Current(Lane& c);

  uint64_t cycle() const { return cycle_; }
  // Whether the task's cycle is still the lane's (no log).
  bool IsLive() const;
  // The same, logging the drop of what once per task when the cycle has ended.
  bool Live(std::string_view what) const;
  // Logs (once per task) that what was dropped because the cycle has ended.
  void Dropped(std::string_view what) const;

  // Cycle-bound claims and stores of the lane's flags; a store of an ended cycle is
  // dropped (logged) and answers false, a claim answers Stale.
  config::Claim Claim(config::Guard g, std::string_view what) const;
  config::Claim ClaimParkingRateCheck(std::string_view what) const;
  bool SetState(config::Guard g, config::State v, std::string_view what) const;
  bool SetLPRChecked(bool v, std::string_view what) const;
  bool SetTransactionStatus(bool v, std::string_view what) const;
  bool SetParkingRateChecked(bool v, std::string_view what) const;
  bool SetPrinted(bool v, std::string_view what) const;
  bool SetCheckParkingRateErrorCode(int v, std::string_view what) const;
  bool SetAskHelpType(const std::string& v, std::string_view what) const;

 private:
  bool Kept(bool stored, std::string_view what) const;

  Lane* c_;
  uint64_t cycle_;
  std::shared_ptr<std::atomic<bool>> logged_;  // shared by the copies of one task
};

// Binds a task to the running thread until the scope ends (scopes nest).
class CycleScope {
 public:
  explicit CycleScope(const CycleTask& task);
  ~CycleScope();
  CycleScope(const CycleScope&) = delete;
  CycleScope& operator=(const CycleScope&) = delete;

 private:
  const CycleTask* previous_;
  CycleTask task_;
};

// The task bound to this thread, if any (for handing it on to a spawned task).
const CycleTask* BoundCycleTask();

}  // namespace zivarar::control
