#include "lane/device_fault.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

#include "base/file_io.h"
#include "base/files.h"

namespace zivarar::control {

namespace {

using std::chrono::seconds;

// Calls for one fault are sent again after this long without one.
constexpr auto kQuietInterval = std::chrono::hours(6);

int64_t UnixSeconds(TimePoint t) { return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count(); }

}  // namespace

Result<DeviceFault> ReadDeviceFault(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text.ok()) return text.error();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return Error(path + ": not a device fault record");
  DeviceFault f;
  f.type = j.value("type", "");
  f.helpSentAt = TimePoint(seconds(j.value("help_sent_at_unix", int64_t{0})));
  f.exits = j.value("exits", 0);
  return f;
}

Error WriteDeviceFault(const DeviceFault& f, const std::string& path) {
  const nlohmann::json j{{"type", f.type},
                         {"help_sent_at", FormatLocal(f.helpSentAt, "%Y-%m-%d %H:%M:%S")},
                         {"help_sent_at_unix", UnixSeconds(f.helpSentAt)},
                         {"exits", f.exits}};
  return ReplaceFile(path, j.dump(2) + "\n", 0644);
}

DeviceLossPlan PlanDeviceLoss(std::optional<DeviceFault> episode, const std::string& type, TimePoint now,
                              std::chrono::steady_clock::duration served) {
  static constexpr std::array<int, 6> kDelays = {3, 10, 30, 60, 120, 300};
  // The device came back and served (or another fault): a new episode.
  if (served >= kServedRun) episode.reset();
  DeviceLossPlan p;
  const bool same = episode && episode->type == type;
  const bool called = same && UnixSeconds(episode->helpSentAt) != 0;
  // A call stamped after now was made before the clock was stepped back: recent.
  p.askHelp = !called || (now >= episode->helpSentAt && now - episode->helpSentAt >= kQuietInterval);
  p.next.type = type;
  p.next.exits = same ? episode->exits + 1 : 1;
  p.next.helpSentAt = p.askHelp ? now : episode->helpSentAt;
  p.exitDelayUnits = kDelays[static_cast<size_t>(std::min<int>(p.next.exits, kDelays.size()) - 1)];
  return p;
}

}  // namespace zivarar::control
