// zivarar-cycle-replay: feeds a lane's record of its field events (log_files/
// cycle_events.jsonl, and the .1 before it) through the vehicle cycle's machine again and
// prints, per event, what the machine answers now; a line where that differs from what
// the lane answered is marked, with the recorded actions beside it. A record cut by its
// bound may begin in the middle of a cycle, so its first lines may differ.
//
//   zivarar-cycle-replay FILE...    exit status: 0 all as recorded, 1 some differ, 2 unreadable
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "lane/cycle_machine.h"
#include "lane/cycle_record.h"

namespace {

std::string Join(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += (out.empty() ? "" : " | ") + t;
  return out.empty() ? "-" : out;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zivarar::control;
  if (argc < 2) {
    std::fprintf(stderr, "usage: zivarar-cycle-replay FILE...\n");
    return 2;
  }
  CycleMachine machine;
  size_t events = 0, differ = 0, skipped = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i]);
    if (!in) {
      std::fprintf(stderr, "zivarar-cycle-replay: cannot read %s\n", argv[i]);
      return 2;
    }
    std::string line;
    size_t number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (line == kStartLine) {
        machine = CycleMachine();
        std::printf("-- %s:%zu: the lane started\n", argv[i], number);
        continue;
      }
      auto recorded = ParseCycleLine(line);
      if (!recorded) {
        ++skipped;
        std::fprintf(stderr, "%s:%zu: not a record line, skipped\n", argv[i], number);
        continue;
      }
      ++events;
      const std::vector<std::string> now = ActionTexts(machine.Step(recorded->in));
      const bool same = now == recorded->actions;
      if (!same) ++differ;
      std::printf("%s%lld %s -> %s\n", same ? "  " : "! ", static_cast<long long>(recorded->in.seenMs),
                  CycleEventName(recorded->in.event),
                  Join(now).c_str());
      if (!same) std::printf("    recorded: %s\n", Join(recorded->actions).c_str());
    }
  }
  std::printf("%zu events, %zu answered otherwise, %zu lines skipped\n", events, differ, skipped);
  return differ == 0 ? 0 : 1;
}
