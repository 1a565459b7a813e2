/*
 * Turns typed arguments into text, either joined in a row or substituted into a format string.
 * SprintfArgs reads each verb into a Spec and passes it with the next argument to FormatOne, which
 * builds the bare text and leaves the width to Pad. PlainText is the common fallback for values a
 * verb has no special form for. Mistakes in a format do not fail the call: they show up in the
 * output as markers starting with "%!".
 */
#include "base/log_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace zivarar::logger {

// A value that began as a float is narrowed again before printing, so 0.1f reads "0.1" and not the
// longer digits of its double form. NaN and the infinities are handled first to give them fixed
// spellings.
std::string FloatText(double f, bool is_float32) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  std::to_chars_result r;
  if (is_float32) {
    r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(f));
  } else {
    r = std::to_chars(buf, buf + sizeof buf, f);
  }
  return std::string(buf, r.ptr);
}

namespace {

std::string PlainText(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kText:
    case Arg::Kind::kObject:
      return a.text;
    case Arg::Kind::kInt:
      return std::to_string(a.i);
    case Arg::Kind::kUint:
      return std::to_string(a.u);
    case Arg::Kind::kFloat:
      return FloatText(a.f, a.is_float32);
    case Arg::Kind::kBool:
      return a.b ? "true" : "false";
  }
  return {};
}

// Width and precision use -1 for "not given", because a precision of 0 is a real request: "%.0f"
// prints no decimals.
struct Spec {
  bool plus = false, minus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int precision = -1;
};

// Width counts bytes, not characters, and text already that long is returned uncut. The minus flag
// wins over the zero flag.
std::string Pad(std::string s, const Spec& sp, bool numeric) {
  if (sp.width < 0 || static_cast<int>(s.size()) >= sp.width) return s;
  size_t n = sp.width - s.size();
  if (sp.minus) return s + std::string(n, ' ');
  if (sp.zero && numeric) {
    // Zeros go between sign and digits: "-5" at width 4 becomes "-005".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, sign) + std::string(n, '0') + s.substr(sign);
  }
  return std::string(n, ' ') + s;
}

// Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable inside the quotes; control bytes
// become escapes such as \x1b.
std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Cases that can finish the text return from the switch; floating-point verbs, and %v on a float
// with a precision, break out to the snprintf part below it.
std::string FormatOne(char verb, const Spec& sp, const Arg& a) {
  bool numeric = a.kind == Arg::Kind::kInt || a.kind == Arg::Kind::kUint ||
                 a.kind == Arg::Kind::kFloat;
  switch (verb) {
    case 'v':
      if (sp.plus && a.kind == Arg::Kind::kObject) return Pad(a.detailed, sp, false);
      if (a.kind == Arg::Kind::kFloat && sp.precision >= 0) break;  // fall to %f below
      return Pad(PlainText(a), sp, numeric);
    case 's':
      if (a.kind == Arg::Kind::kText || a.kind == Arg::Kind::kObject) {
        std::string s = a.text;
        // The cut counts bytes.
        if (sp.precision >= 0 && static_cast<int>(s.size()) > sp.precision) s.resize(sp.precision);
        return Pad(s, sp, false);
      }
      return Pad(PlainText(a), sp, numeric);
    case 'q':
      return Pad(Quote(PlainText(a)), sp, false);
    case 't':
      return Pad(PlainText(a), sp, false);
    case 'd': {
      std::string s;
      if (a.kind == Arg::Kind::kInt) {
        s = std::to_string(a.i);
        if (sp.plus && a.i >= 0) s = "+" + s;
      } else if (a.kind == Arg::Kind::kUint) {
        s = std::to_string(a.u);
        if (sp.plus) s = "+" + s;
      } else if (a.kind == Arg::Kind::kFloat) {
        // A value that is not an integer is shown in a marker instead of being converted, so 1.5
        // gives "%!d(float64=1.5)".
        return "%!d(float64=" + FloatText(a.f, a.is_float32) + ")";
      } else {
        return "%!d(" + PlainText(a) + ")";
      }
      return Pad(s, sp, true);
    }
    case 'x':
    case 'X': {
      char b[40];
      if (a.kind == Arg::Kind::kInt || a.kind == Arg::Kind::kUint) {
        // Sign and magnitude are printed apart: -255 gives "-ff", not a two's complement pattern.
        uint64_t v = a.kind == Arg::Kind::kInt ? static_cast<uint64_t>(a.i < 0 ? -a.i : a.i) : a.u;
        std::snprintf(b, sizeof b, verb == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(v));
        std::string s = b;
        if (a.kind == Arg::Kind::kInt && a.i < 0) s = "-" + s;
        return Pad(s, sp, true);
      }
      // Everything that is not an integer is dumped byte by byte from its plain text: "AB" gives
      // "4142".
      std::string s, t = PlainText(a);
      for (unsigned char c : t) {
        std::snprintf(b, sizeof b, verb == 'x' ? "%02x" : "%02X", c);
        s += b;
      }
      return Pad(s, sp, false);
    }
    default:
      break;
  }
  if (verb == 'f' || verb == 'F' || verb == 'e' || verb == 'g' || verb == 'v') {
    double f = a.kind == Arg::Kind::kFloat ? a.f
               : a.kind == Arg::Kind::kInt ? static_cast<double>(a.i)
               : a.kind == Arg::Kind::kUint ? static_cast<double>(a.u)
                                            : 0.0;
    if (!numeric) return std::string("%!") + verb + "(" + PlainText(a) + ")";
    char fmtbuf[16];
    char c = verb == 'v' ? 'f' : verb;
    // Builds a small printf format from the sign flag, the precision (6 if none) and the verb, for
    // example "%+.2f". Width is left out because Pad applies it afterwards.
    std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", sp.plus ? "+" : "",
                  sp.precision >= 0 ? sp.precision : 6, c);
    char b[512];
    std::snprintf(b, sizeof b, fmtbuf, f);
    return Pad(b, sp, true);
  }
  return std::string("%!") + verb + "(" + PlainText(a) + ")";
}

}  // namespace

std::string SprintArgs(const std::vector<Arg>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    // 1 and 2 give "1 2", while "n=" and 2 give "n=2".
    if (k > 0 && args[k].kind != Arg::Kind::kText && args[k - 1].kind != Arg::Kind::kText) {
      out += ' ';
    }
    out += PlainText(args[k]);
  }
  return out;
}

std::string SprintfArgs(std::string_view format, const std::vector<Arg>& args) {
  std::string out;
  size_t argi = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Parsed in the order flags, width, precision, verb: "%05.1f" sets zero, width 5 and precision
    // 1, so 3.14159 comes out as "003.1".
    Spec sp;
    size_t j = i + 1;
    for (; j < format.size(); ++j) {
      char f = format[j];
      if (f == '+') sp.plus = true;
      else if (f == '-') sp.minus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[j] - '0');
      ++j;
    }
    if (j < format.size() && format[j] == '.') {
      ++j;
      // A dot without digits means precision 0.
      sp.precision = 0;
      while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
        sp.precision = sp.precision * 10 + (format[j] - '0');
        ++j;
      }
    }
    if (j >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[j];
    // Moves the outer loop onto the verb, so its next step starts behind the whole specification.
    i = j;
    // "%%" uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += FormatOne(verb, sp, args[argi++]);
  }
  // Arguments left without a verb are appended, so their values are not lost from the line.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += PlainText(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace zivarar::logger
