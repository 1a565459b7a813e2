// Text forms of values as the log lines and the system's texts write them:
// Sprint concatenates arguments (a space between two neighbours when neither is a
// text), Sprintf substitutes printf-style verbs (%s %d %v %+v %t %f %x %q %%, with
// flags, width and precision).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace zivarar::logger {

struct Arg {
  enum class Kind { kText, kInt, kUint, kFloat, kBool, kObject };
  Kind kind = Kind::kText;
  std::string text;      // kText, kObject (plain form)
  std::string detailed;  // kObject: form with field names (%+v)
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  bool is_float32 = false;
};

// Records that want to be logged provide ToString() (and optionally ToDetailedString()
// for %+v).
template <typename T>
concept Printable = requires(const T& t) {
  { t.ToString() } -> std::convertible_to<std::string>;
};

template <typename T>
Arg MakeArg(const T& v) {
  Arg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::kText;
    a.text = std::string(1, v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
    a.is_float32 = std::is_same_v<D, float>;
  } else if constexpr (std::is_same_v<D, Error>) {
    a.kind = Arg::Kind::kObject;
    a.text = v.ok() ? "<nil>" : v.text();
    a.detailed = a.text;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = Arg::Kind::kText;
    a.text = std::string(std::string_view(v));
  } else if constexpr (Printable<D>) {
    a.kind = Arg::Kind::kObject;
    a.text = v.ToString();
    if constexpr (requires { v.ToDetailedString(); }) {
      a.detailed = v.ToDetailedString();
    } else {
      a.detailed = a.text;
    }
  } else {
    static_assert(sizeof(D) == 0, "type has no text form");
  }
  return a;
}

std::string SprintArgs(const std::vector<Arg>& args);
std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args);
// Plain decimal form of a float as %v writes it (shortest text that reads back).
std::string FloatText(double f, bool is_float32);

template <typename... A>
std::string Sprint(const A&... a) {
  return SprintArgs(std::vector<Arg>{MakeArg(a)...});
}

template <typename... A>
std::string Sprintf(std::string_view format, const A&... a) {
  return SprintfArgs(format, std::vector<Arg>{MakeArg(a)...});
}

}  // namespace zivarar::logger
