// JSON documents that come from outside the process (cloud, bridge, display, command
// requests, companion answers).
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace zivarar {

// No peer of the lane nests its documents anywhere near this deep.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Parses one document. A document nested deeper than max_depth is refused before it is
// built: nlohmann's copies, comparisons and dumps recurse once per level, so a hostile
// reply of a few hundred kilobytes of brackets would overflow the stack. The error text is
// the parser's own for malformed input, "JSON nested deeper than <n> levels" for depth.
Result<nlohmann::json> ParseJson(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// True when the brackets outside strings nest deeper than max_depth.
bool JsonNestsDeeperThan(std::string_view text, std::size_t max_depth);

}  // namespace zivarar
