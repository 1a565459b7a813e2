// Lower-case hexadecimal text of bytes (digests, record dumps, key fingerprints).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zivarar {

std::string ToHex(const void* data, size_t n);
inline std::string ToHex(std::string_view bytes) { return ToHex(bytes.data(), bytes.size()); }

}  // namespace zivarar
