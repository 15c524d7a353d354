/*
 * Implements printf-style formatting with Go's fmt conventions. Format scans the template, reads
 * flags, width, precision and verb into a FmtSpec, and hands each FmtArg to FormatOne. FormatOne
 * dispatches on the argument's kind to the integer, float or string formatter, and each of these
 * ends in Pad. A mistake in the template or the arguments is written into the text as a
 * %!verb(...) marker instead of failing. ErrorfArgs runs the same scan while recording the
 * positions of %w arguments, and those errors become the new error's causes.
 */
#include "quernhold/base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "quernhold/base/utf8.h"

namespace quernhold {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Pads body to the verb's width: spaces on the left (or right with '-'), or
// zeros after the sign and prefix when '0' applies to a number.
void Pad(std::string& out, std::string_view body, const FmtSpec& spec, bool numeric, std::size_t prefix_len = 0) {
  // A negative width counts as no width.
  const std::size_t width = spec.width < 0 ? 0 : static_cast<std::size_t>(spec.width);
  // Width counts runes, not bytes: "é" is two bytes, and with width 3 it gets two spaces, not one.
  const std::size_t len = RuneCount(body);
  if (len >= width) {
    out.append(body);
    return;
  }
  const std::size_t fill = width - len;
  if (spec.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    out.append(body.substr(0, prefix_len));
    out.append(fill, '0');
    out.append(body.substr(prefix_len));
  } else if (spec.zero && !numeric) {
    out.append(fill, '0');
    out.append(body);
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Declared ahead because AppendBadVerb and FormatOne call each other.
void AppendBadVerb(std::string& out, const FmtSpec& spec, const FmtArg& arg);

// Whether s can stand between backquotes as it is: valid UTF-8 without
// controls other than tab, without '`' and without a byte order mark.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s.substr(i));
    i += static_cast<std::size_t>(d.size);
    // Multi-byte runes pass, except the byte order mark. An invalid byte comes back as a
    // single-byte kRuneError and is rejected below.
    if (d.size > 1) {
      if (d.rune == 0xFEFF) return false;
      continue;
    }
    if (d.rune == kRuneError || (d.rune < ' ' && d.rune != '\t') || d.rune == '`' || d.rune == 0x7F) return false;
  }
  return true;
}

// Digits of u in base with optional precision (minimum digits).
std::string Digits(std::uint64_t u, int base, bool upper, int prec) {
  // Large enough for the 64 binary digits of the largest uint64.
  char buf[72];
  int n = 0;
  const char* digits = upper ? kUpperHex : kLowerHex;
  // Digits come out least significant first and are reversed into s below.
  do {
    buf[n++] = digits[u % static_cast<unsigned>(base)];
    u /= static_cast<unsigned>(base);
  } while (u != 0);
  std::string s;
  // A precision of 0 prints no digits at all for the value 0.
  if (prec == 0 && n == 1 && buf[0] == '0') return s;
  // Zeros fill up to prec digits: Digits(5, 10, false, 3) gives "005".
  for (int i = n; i < prec; i++) s += '0';
  while (n > 0) s += buf[--n];
  return s;
}

void FormatInteger(std::string& out, bool negative, std::uint64_t mag, const FmtSpec& spec, const FmtArg& arg) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  // Number verbs only choose a base and a prefix and then fall through to the shared path after
  // the switch. c, q and U build their own text and return.
  switch (spec.verb) {
    case 'v':
    case 'd':
      break;
    case 'x':
      base = 16;
      if (spec.sharp) prefix = "0x";
      break;
    case 'X':
      base = 16, upper = true;
      if (spec.sharp) prefix = "0X";
      break;
    case 'o':
      base = 8;
      if (spec.sharp) prefix = "0";
      break;
    case 'O':
      base = 8, prefix = "0o";
      break;
    case 'b':
      base = 2;
      if (spec.sharp) prefix = "0b";
      break;
    case 'c': {
      std::string s;
      // A negative value, or one past kMaxRune, prints as the replacement rune.
      AppendRune(s, mag > kMaxRune || negative ? kRuneError : static_cast<char32_t>(mag));
      Pad(out, s, spec, false);
      return;
    }
    case 'q': {
      // A rune literal: Go's quoting, with ' escaped and " left alone.
      const char32_t r = mag > kMaxRune || negative ? kRuneError : static_cast<char32_t>(mag);
      std::string s = "'";
      if (r == '\'') {
        s += "\\'";
      } else if (r == '"') {
        s += '"';
      } else {
        std::string enc;
        AppendRune(enc, r);
        // Reuses string quoting and keeps only what lies between its double quotes, so a newline
        // becomes '\n'.
        const std::string q = Quote(enc);
        s.append(q, 1, q.size() - 2);
      }
      s += '\'';
      Pad(out, s, spec, false);
      return;
    }
    case 'U': {
      // At least four hex digits, more with a larger precision; %#U adds
      // the rune itself when printable. Never zero padded.
      std::string s = "U+" + Digits(mag, 16, true, spec.prec > 4 ? spec.prec : 4);
      if (spec.sharp && !negative && mag <= kMaxRune && IsPrintRune(static_cast<char32_t>(mag))) {
        s += " '";
        AppendRune(s, static_cast<char32_t>(mag));
        s += '\'';
      }
      FmtSpec sp = spec;
      sp.zero = false;
      Pad(out, s, sp, false);
      return;
    }
    default:
      AppendBadVerb(out, spec, arg);
      return;
  }
  FmtSpec s = spec;
  // Leading zeros are produced as digits through prec, so Pad must only ever add spaces here.
  s.zero = false;
  // Two ways to ask for leading zero digits: a precision (%.3d) or the zero
  // flag with a width (%03d), which counts digits only, so that a prefix
  // comes on top of the width (%#08x of 255 is 0x000000ff). With both, the
  // precision wins and the padding is spaces.
  int prec = spec.prec;
  if (prec == 0 && mag == 0) {
    // A precision of 0 prints nothing for 0, only the padding.
    Pad(out, "", s, false);
    return;
  }
  // For %05d of -42: prec becomes 4 to leave room for the sign, Digits gives "0042", and the body
  // "-0042" already fills width 5.
  if (prec < 0 && spec.zero && !spec.minus && spec.width >= 0) {
    prec = spec.width;
    if (negative || spec.plus || spec.space) prec--;
  }
  std::string digits = Digits(mag, base, upper, prec);
  // For %#.3o of 8, Digits gives "010", which already starts with 0, so the result is "010" and
  // not "0010".
  if (spec.sharp && base == 8 && digits[0] == '0') prefix.clear();  // %#o adds no second 0
  std::string body;
  if (negative) body += '-';
  else if (spec.plus) body += '+';
  else if (spec.space) body += ' ';
  body += prefix;
  body += digits;
  Pad(out, body, s, false);
}

// Shortest digits of v and the decimal point position: v = 0.d1d2... x 10^dp.
struct ShortestDigits {
  std::string digits;
  // Where the decimal point sits: 1.5 is digits "15" with dp 1, and 0.001 is digits "1" with dp
  // -2.
  int dp;
};

ShortestDigits Shortest(double v) {
  char buf[64];
  // With no precision given, to_chars writes the shortest text that reads back as the same double.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  // s is like "d.ddde+XX" or "de+XX"
  const std::size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // The '+' is skipped because from_chars does not accept it. For example, "1.5e+02" gives digits
  // "15", exp 2 and dp 3.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  return {digits, exp + 1};
}

// eprec_threshold is the exponent at which e-notation starts. With 6, 123456 prints as "123456"
// and 1e6 prints as "1e+06". Exponents below -4 also switch, so 0.0001 stays "0.0001".
void AppendShortestG(std::string& out, double v, int eprec_threshold) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Tested with signbit, so -0.0 prints as "-0".
  if (std::signbit(v)) out += '-';
  v = std::fabs(v);
  if (v == 0) {
    out += '0';
    return;
  }
  const ShortestDigits d = Shortest(v);
  const int exp = d.dp - 1;
  if (exp < -4 || exp >= eprec_threshold) {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out.append(d.digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent always gets at least two digits.
    if (a < 10) out += '0';
    out += std::to_string(a);
    return;
  }
  // The three ways to place the point: 0.05 prints as "0." plus a zero plus "5", 1500 prints as
  // digits plus zeros, and 1.5 splits the digits at dp.
  if (d.dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.dp), '0');
    out += d.digits;
  } else if (static_cast<std::size_t>(d.dp) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.dp) - d.digits.size(), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.dp));
    out += '.';
    out.append(d.digits, static_cast<std::size_t>(d.dp));
  }
}

void FormatFloat(std::string& out, double v, const FmtSpec& spec, const FmtArg& arg) {
  std::string body;
  switch (spec.verb) {
    case 'v':
    case 'g':
      // With no precision, %g and %v use the shortest digits; otherwise C's %g rounds to prec
      // significant digits.
      if (spec.prec < 0) {
        AppendShortestG(body, v, 6);
      } else {
        char buf[512];
        const int n = std::snprintf(buf, sizeof buf, "%.*g", spec.prec, v);
        body.assign(buf, static_cast<std::size_t>(n > 0 ? n : 0));
      }
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'E': {
      if (std::isnan(v)) {
        body = "NaN";
        break;
      }
      if (std::isinf(v)) {
        body = v > 0 ? "+Inf" : "-Inf";
        break;
      }
      // Builds a C format such as "%.*e"; %F maps to f. A missing precision means 6.
      char fmtbuf[8] = {'%', '.', '*', static_cast<char>(spec.verb == 'F' ? 'f' : spec.verb), 0};
      char buf[512];
      const int n = std::snprintf(buf, sizeof buf, fmtbuf, spec.prec < 0 ? 6 : spec.prec, v);
      body.assign(buf, static_cast<std::size_t>(n > 0 ? n : 0));
      break;
    }
    default:
      AppendBadVerb(out, spec, arg);
      return;
  }
  // '+' or ' ' is added only where no sign is present, which includes NaN.
  if (spec.plus && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(body.begin(), '+');
  else if (spec.space && !body.empty() && body[0] != '-' && body[0] != '+') body.insert(body.begin(), ' ');
  const bool signed_body = !body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ');
  const bool finite = std::isfinite(v);
  FmtSpec s = spec;
  if (!finite) s.zero = false;
  // Zeros follow a leading sign: %08.2f of -3.5 gives body "-3.50" and then "-0003.50". Infinities
  // and NaN pad with spaces only.
  Pad(out, body, s, true, signed_body ? 1 : 0);
}

// Cuts s to its first prec runes (a precision limits the input of %s and %q).
std::string_view Truncate(std::string_view s, int prec) {
  // prec counts runes: Truncate("héllo", 2) is "hé", which is three bytes.
  if (prec < 0) return s;
  std::size_t i = 0;
  for (int n = 0; n < prec && i < s.size(); n++) {
    const std::size_t w = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : static_cast<std::size_t>(DecodeRune(s.substr(i)).size);
    i += w;
  }
  return s.substr(0, i);
}

void FormatString(std::string& out, std::string_view s, const FmtSpec& spec, const FmtArg& arg) {
  switch (spec.verb) {
    case 'v':
    case 's':
      Pad(out, Truncate(s, spec.prec), spec, false);
      return;
    case 'q': {
      // %#q backquotes when it can; %+q escapes everything past ASCII.
      const std::string_view t = Truncate(s, spec.prec);
      std::string q;
      if (spec.sharp && CanBackquote(t)) {
        q += '`';
        q += t;
        q += '`';
      } else {
        AppendQuoteWith(q, t, spec.plus);
      }
      Pad(out, q, spec, false);
      return;
    }
    case 'x':
    case 'X': {
      const char* digits = spec.verb == 'x' ? kLowerHex : kUpperHex;
      std::string body;
      // For %x, the precision limits bytes, not runes.
      const std::size_t n = spec.prec >= 0 ? std::min(s.size(), static_cast<std::size_t>(spec.prec)) : s.size();
      for (std::size_t i = 0; i < n; i++) {
        // "% x" puts a space between bytes, and "% #x" gives each byte its own 0x: "0x61 0x62" for
        // "ab". Without the space flag, "%#x" gives a single leading "0x6162".
        if (spec.space && i > 0) body += ' ';
        if (spec.sharp && (spec.space || i == 0)) body += spec.verb == 'x' ? "0x" : "0X";
        const auto b = static_cast<unsigned char>(s[i]);
        body += digits[b >> 4];
        body += digits[b & 15];
      }
      Pad(out, body, spec, false);
      return;
    }
    default:
      AppendBadVerb(out, spec, arg);
  }
}

void FormatOne(std::string& out, const FmtSpec& spec, const FmtArg& arg) {
  if (spec.verb == 'T') {
    Pad(out, arg.type_name(), spec, false);
    return;
  }
  switch (arg.kind()) {
    case FmtArg::Kind::Int: {
      const std::int64_t v = arg.int_value();
      // Negating in unsigned arithmetic gives the magnitude of the most negative int64 without
      // signed overflow.
      const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
      FormatInteger(out, v < 0, mag, spec, arg);
      return;
    }
    case FmtArg::Kind::Uint:
      FormatInteger(out, false, arg.uint_value(), spec, arg);
      return;
    case FmtArg::Kind::Float:
      FormatFloat(out, arg.float_value(), spec, arg);
      return;
    case FmtArg::Kind::Bool:
      if (spec.verb == 'v' || spec.verb == 't') Pad(out, arg.bool_value() ? "true" : "false", spec, false);
      else AppendBadVerb(out, spec, arg);
      return;
    case FmtArg::Kind::Str:
      FormatString(out, arg.str_value(), spec, arg);
      return;
    case FmtArg::Kind::Bytes:
      if (spec.verb == 'v') {
        // A byte slice's %v lists its values: [1 2 3].
        std::string body = "[";
        const std::string_view s = arg.str_value();
        for (std::size_t i = 0; i < s.size(); i++) {
          if (i) body += ' ';
          body += std::to_string(static_cast<unsigned char>(s[i]));
        }
        body += ']';
        Pad(out, body, spec, false);
      } else {
        FormatString(out, arg.str_value(), spec, arg);
      }
      return;
    case FmtArg::Kind::Err:
      // An error formats as its text, with %w treated as %v. Recording %w causes happens only in
      // Format.
      if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'w' || spec.verb == 'q' || spec.verb == 'x' ||
          spec.verb == 'X') {
        FmtSpec s = spec;
        if (s.verb == 'w') s.verb = 'v';
        FormatString(out, arg.error_value()->Text(), s, arg);
      } else {
        AppendBadVerb(out, spec, arg);
      }
      return;
    case FmtArg::Kind::Dur:
      // A duration prints as text under v and s, as quoted text under q, and as a nanosecond count
      // under any other verb.
      if (spec.verb == 'v' || spec.verb == 's') {
        Pad(out, DurationString(std::chrono::nanoseconds(arg.int_value())), spec, false);
      } else if (spec.verb == 'q') {
        Pad(out, Quote(DurationString(std::chrono::nanoseconds(arg.int_value()))), spec, false);
      } else {
        const std::int64_t v = arg.int_value();
        FormatInteger(out, v < 0, v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v), spec,
                      arg);
      }
      return;
    case FmtArg::Kind::Type:
      Pad(out, arg.type_name(), spec, false);
      return;
    case FmtArg::Kind::Custom:
      arg.format_custom(out, spec);
      return;
    case FmtArg::Kind::Nil:
      if (spec.verb == 'v') Pad(out, "<nil>", spec, false);
      else AppendBadVerb(out, spec, arg);
      return;
  }
}

void AppendBadVerb(std::string& out, const FmtSpec& spec, const FmtArg& arg) {
  // Writes %!verb(type=value), with the value rendered using a default-built FmtSpec; a nil
  // argument shows only <nil>.
  out += "%!";
  AppendRune(out, static_cast<unsigned char>(spec.verb));
  out += '(';
  if (arg.kind() == FmtArg::Kind::Nil) {
    out += "<nil>";
  } else {
    out.append(arg.type_name());
    out += '=';
    FmtSpec v;
    FormatOne(out, v, arg);
  }
  out += ')';
}

struct Parsed {
  // Filled only when Format is called from ErrorfArgs; AppendFormat passes null.
  std::vector<std::size_t> wrapped;  // indexes of %w arguments
};

void Format(std::string& out, std::string_view f, std::span<const FmtArg> args, Parsed* parsed) {
  std::size_t argi = 0;
  std::size_t i = 0;
  const std::size_t n = f.size();
  while (i < n) {
    const std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    // A '%' at the very end of the template has no verb.
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec spec;
    for (; i < n; i++) {
      const char c = f[i];
      // '-' beats '0' in either order: '-' clears zero, and a later '0' is ignored while minus is
      // set.
      if (c == '-') spec.minus = true, spec.zero = false;
      else if (c == '+') spec.plus = true;
      else if (c == '#') spec.sharp = true;
      else if (c == '0') spec.zero = !spec.minus;
      else if (c == ' ') spec.space = true;
      else break;
    }
    // A number in the template, or '*' for the next argument, which must be
    // an integer of at most a million either way.
    auto read_number = [&](int& into, std::string_view bad) {
      // '*' takes the next argument. A non-integer, or a value beyond a million in size, writes
      // the bad marker and leaves the field unset at -1. Only this path returns true.
      if (i < n && f[i] == '*') {
        i++;
        bool ok = false;
        if (argi < args.size()) {
          const FmtArg& a = args[argi];
          if (a.kind() == FmtArg::Kind::Int && a.int_value() >= -1'000'000 && a.int_value() <= 1'000'000) {
            into = static_cast<int>(a.int_value()), ok = true;
          } else if (a.kind() == FmtArg::Kind::Uint && a.uint_value() <= 1'000'000) {
            into = static_cast<int>(a.uint_value()), ok = true;
          }
          argi++;
        }
        if (!ok) {
          out += bad;
          into = -1;
        }
        return ok;
      }
      if (i < n && f[i] >= '0' && f[i] <= '9') {
        into = 0;
        while (i < n && f[i] >= '0' && f[i] <= '9') {
          // Once into reaches a million it stops growing, but the remaining digits are still
          // consumed.
          if (into < 1'000'000) into = into * 10 + (f[i] - '0');
          i++;
        }
      }
      return false;
    };
    // Errorf("%*d", -5, 1) gives width 5 with left alignment.
    if (read_number(spec.width, "%!(BADWIDTH)") && spec.width < 0) {
      // A negative width from an argument means '-' with its magnitude.
      spec.minus = true;
      spec.zero = false;
      spec.width = -spec.width;
    }
    if (i < n && f[i] == '.') {
      i++;
      // A '.' followed by no number means precision 0.
      spec.prec = 0;
      if (read_number(spec.prec, "%!(BADPREC)") && spec.prec < 0) {
        out += "%!(BADPREC)";  // a negative precision from an argument
        spec.prec = -1;
      }
    }
    if (i >= n) {
      out += "%!(NOVERB)";
      break;
    }
    const DecodedRune r = DecodeRune(f.substr(i));
    i += static_cast<std::size_t>(r.size);
    // "%%" writes a single '%' and uses no argument.
    if (r.rune == '%') {
      out += '%';
      continue;
    }
    // A non-ASCII verb becomes '?' for dispatch, but the markers above print the whole rune.
    spec.verb = r.rune < 0x80 ? static_cast<char>(r.rune) : '?';
    if (argi >= args.size()) {
      out += "%!";
      AppendRune(out, r.rune);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& arg = args[argi];
    // %w needs an error argument; any other kind is a bad verb. With no Parsed, as in
    // AppendFormat, an error under %w prints like %v and is not recorded.
    if (spec.verb == 'w') {
      if (parsed && arg.kind() == FmtArg::Kind::Err) {
        parsed->wrapped.push_back(argi);
      } else if (arg.kind() != FmtArg::Kind::Err) {
        AppendBadVerb(out, spec, arg);
        argi++;
        continue;
      }
    }
    FormatOne(out, spec, arg);
    argi++;
  }
  // Arguments that no verb used are listed afterwards as type=value.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); k++) {
      if (k > argi) out += ", ";
      if (args[k].kind() == FmtArg::Kind::Nil) {
        out += "<nil>";
        continue;
      }
      out.append(args[k].type_name());
      out += '=';
      FmtSpec v;
      FormatOne(out, v, args[k]);
    }
    out += ')';
  }
}

}  // namespace

void AppendFormatted(std::string& out, std::string_view text, const FmtSpec& spec) {
  // Formats text as a string argument; %T reports "string".
  if (spec.verb == 'T') {
    Pad(out, "string", spec, false);
    return;
  }
  FormatString(out, text, spec, FmtArg(text));
}

void AppendFormat(std::string& out, std::string_view format, std::span<const FmtArg> args) {
  Format(out, format, args, nullptr);
}

Error ErrorfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string text;
  Parsed parsed;
  Format(text, format, args, &parsed);
  std::vector<Error> causes;
  causes.reserve(parsed.wrapped.size());
  // Causes follow the order of the %w verbs in the template. With no %w, the result is an error
  // with text only.
  for (std::size_t i : parsed.wrapped) causes.push_back(*args[i].error_value());
  return Error::Wrap(std::move(text), std::move(causes));
}

void AppendQuote(std::string& out, std::string_view s) { AppendQuoteWith(out, s, false); }

void AppendQuoteWith(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t r = b;
    std::size_t width = 1;
    if (b >= 0x80) {
      const DecodedRune d = DecodeRune(s.substr(i));
      r = d.rune;
      width = static_cast<std::size_t>(d.size);
      // An invalid byte is written as \xNN, and the scan moves past that one byte.
      if (r == kRuneError && width == 1) {
        out += "\\x";
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 15];
        i++;
        continue;
      }
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (ascii_only ? r < 0x80 && IsPrintRune(r) : IsPrintRune(r)) {
      out.append(s.substr(i, width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kLowerHex[(r >> 4) & 15];
            out += kLowerHex[r & 15];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 15];
          }
      }
    }
    i += width;
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuote(out, s);
  return out;
}

// For example, 1500ns prints as "1.5µs", 1.5e9 ns as "1.5s", and 3661 s as "1h1m1s". Negative
// values get a leading '-', and the magnitude is taken in unsigned arithmetic.
void AppendDuration(std::string& out, std::chrono::nanoseconds d) {
  // Built from the right, as the digits are known last to first.
  char buf[32];
  int w = sizeof buf;
  const std::int64_t v = d.count();
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  const bool neg = v < 0;

  // Writes the fraction of v/10^prec, dropping trailing zeros; returns v/10^prec.
  auto fmt_frac = [&](std::uint64_t val, int prec) {
    // Trailing zeros are skipped: digits are written only from the first nonzero one upward. For
    // 1500 with prec 3 this writes ".5" and returns 1.
    bool print = false;
    for (int i = 0; i < prec; i++) {
      const unsigned digit = static_cast<unsigned>(val % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      val /= 10;
    }
    if (print) buf[--w] = '.';
    return val;
  };
  auto fmt_int = [&](std::uint64_t val) {
    if (val == 0) {
      buf[--w] = '0';
      return;
    }
    while (val > 0) {
      buf[--w] = static_cast<char>('0' + val % 10);
      val /= 10;
    }
  };

  if (u < 1'000'000'000ULL) {
    // Under a second: the largest of ns, µs, ms in which it is at least 1.
    int prec;
    buf[--w] = 's';
    // Leaves one slot for the unit letter in front of 's'; µ takes one more slot because it is two
    // bytes.
    w--;
    // Zero returns "0s" at once, and what was already put in buf is never used.
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // µ is two bytes in UTF-8.
      w--;
      std::memcpy(&buf[w], "\xC2\xB5", 2);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    // The nanosecond fraction comes first, then seconds and minutes modulo 60; hours are not
    // reduced.
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

std::string DurationString(std::chrono::nanoseconds d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

// The shortest form that %v uses for a float, switching to e-notation at exponent 6.
void AppendFloatV(std::string& out, double v) { AppendShortestG(out, v, 6); }

}  // namespace quernhold
