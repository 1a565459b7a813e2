// Standard Base64 (RFC 4648 alphabet, "=" fill), strict on decoding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zivarar {

std::string Base64Encode(std::string_view data);

// Line breaks (CR, LF) are skipped; any other character outside the alphabet, a missing
// or misplaced fill, or trailing data after the fill is refused with
// "illegal base64 data at input byte N" (N: offset of the offending character).
Result<std::string> Base64Decode(std::string_view text);

}  // namespace zivarar
