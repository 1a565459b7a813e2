// Small pieces shared by the cloud entry and exit operations.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "net/http.h"
#include "base/error.h"

namespace zivarar::api {

// The form body as the operations log it (source included, keys sorted).
inline std::string BodyText(Fields f) {
  f.emplace_back("source", "ZIVARAR");
  return FormEncode(std::move(f));
}

// A refusal: the outcome code in decimal.
inline Error CodeError(int64_t code) { return Error(std::to_string(code)); }

// A result holding only an error.
template <typename T>
T Failed(Error e) {
  T r;
  r.err = std::move(e);
  return r;
}

}  // namespace zivarar::api
