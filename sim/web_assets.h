// The dashboard's page and its scripts (sim/web/), built into the program so that the
// runner serves them from wherever it is started.
#pragma once

#include <string_view>
#include <vector>

namespace zivarar::sim {

struct WebAsset {
  std::string_view path;          // "/index.html"
  std::string_view content_type;
  std::string_view body;
};

const std::vector<WebAsset>& WebAssets();

}  // namespace zivarar::sim
