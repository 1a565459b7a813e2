/*
 * Scans the raw text for bracket depth first and hands it to nlohmann only when the depth is
 * within bounds, turning parser exceptions into Error values.
 */
#include "base/json.h"

#include <string>

namespace zivarar {

bool JsonNestsDeeperThan(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is passed over, so \" does not end the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        // With max_depth 2, "[[" passes and the third "[" returns true.
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // Surplus closing brackets stay at zero; rejecting them is left to the parser.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

Result<nlohmann::json> ParseJson(std::string_view text, std::size_t max_depth) {
  if (JsonNestsDeeperThan(text, max_depth)) {
    return Error("JSON nested deeper than " + std::to_string(max_depth) + " levels");
  }
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

}  // namespace zivarar
