/*
 * Turns identifiers, times and binary data into record text and back. Reading has two layers:
 * parseTimestamp and base64Decode work on plain text and report bad input as an empty optional,
 * while uuidFrom, timestampFrom and bytesFrom first take a string out of a JSON value and turn
 * that empty result into a DecodeError through corrupted. The parsers are strict, consuming the
 * whole text or refusing it. No state is kept between calls.
 */
#include "core/model/record-coding.h"

#include <cstdio>
#include <limits>

namespace tessel::core::coding {

using tessel::json::DecodeError;

// Does not return, which is why the readers below can end with a call to it and no return
// statement.
void corrupted(std::string_view what, std::string_view problem) {
  throw DecodeError(DecodeError::Kind::dataCorrupted, std::string(problem) + " for " + std::string(what));
}

const Json* present(const Json& object, std::string_view key) {
  // The key is passed as the name to report, so a container of the wrong type is blamed on the key
  // being looked up.
  const Json& obj = tessel::json::expectObject(object, key);
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  // Points into the caller's JSON, so it must not outlive that value or be kept across a change to
  // it.
  return &*it;
}

Uuid uuidFrom(const Json& value, std::string_view what) {
  std::string text = tessel::json::as<std::string>(value, what);
  if (auto id = Uuid::parse(text)) return *id;
  corrupted(what, "invalid UUID string");
}

Uuid requiredUuid(const Json& object, std::string_view key) {
  return uuidFrom(tessel::json::required<Json>(object, key), key);
}

// ---- timestamps ----

namespace {

using Nanos = std::chrono::nanoseconds;

// Reads exactly `count` ASCII digits, with no sign or space, and leaves `out` untouched on
// failure. Callers ask for at most four digits, so `v` cannot overflow.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  int v = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::string timestampText(Timestamp t) {
  auto ns = std::chrono::time_point_cast<Nanos>(t);
  // floor rounds toward the past, which keeps the time of day non-negative before 1970. One second
  // before the epoch gives the day 1969-12-31 and 86399 s, written as 23:59:59; truncation would
  // give 1970-01-01 and a negative time.
  auto day = std::chrono::floor<std::chrono::days>(ns);
  std::chrono::year_month_day ymd{day};
  std::int64_t inDay = (ns - day).count();
  std::int64_t secondsOfDay = inDay / 1'000'000'000;
  std::int64_t fraction = inDay % 1'000'000'000;

  char buffer[64];
  int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(secondsOfDay / 3600), static_cast<int>(secondsOfDay / 60 % 60),
                        static_cast<int>(secondsOfDay % 60));
  std::string out(buffer, static_cast<std::size_t>(n));
  if (fraction != 0) {
    // Padding to nine digits keeps leading zeros: 250 ms becomes .250000000 and is then cut to
    // .25. The cutting loop stops at a digit because the fraction is not zero here.
    std::snprintf(buffer, sizeof buffer, ".%09lld", static_cast<long long>(fraction));
    std::string digitsText(buffer);
    while (digitsText.back() == '0') digitsText.pop_back();
    out += digitsText;
  }
  out += 'Z';
  return out;
}

std::optional<Timestamp> parseTimestamp(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|±HH:MM)
  int year, month, day, hour, minute, second;
  // The length test must come before the direct indexing of text[4] to text[16]; the short-circuit
  // order keeps short input from being read past its end.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Catches what the digit checks let through, such as month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;

  std::size_t at = 19;
  std::int64_t fraction = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    std::size_t count = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (++count > 9) return std::nullopt;
      fraction = fraction * 10 + (text[at] - '0');
      ++at;
    }
    if (count == 0) return std::nullopt;
    // Scales the digits to nanoseconds: ".25" gives 25 with count 2, and seven multiplications
    // make it 250000000.
    for (std::size_t k = count; k < 9; ++k) fraction *= 10;
  }

  std::int64_t offsetSeconds = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    int oh, om;
    // The bound on at + 3 has to precede the read of the colon, since the first digits call
    // vouches just for the two characters after the sign.
    if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
        !digits(text, at + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is subtracted below to reach UTC: "+02:30" is 9000 s, so 14:30 becomes 12:00.
    offsetSeconds = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;

  // The clock counts 64-bit nanoseconds (years 1677 to 2262); anything outside is refused.
  __int128 seconds = static_cast<__int128>(std::chrono::sys_days(ymd).time_since_epoch().count()) * 86400 +
                     hour * 3600 + minute * 60 + second - offsetSeconds;
  // Year 9999 comes to about 2.5e20 ns, beyond the 9.2e18 that 64 bits hold. The 128-bit product
  // lets the range test see the true value instead of an overflowed one.
  __int128 total = seconds * 1'000'000'000 + fraction;
  using Rep = Timestamp::duration::rep;
  // `total` is handed to the clock's duration unscaled, which is right only when its tick is a
  // nanosecond.
  static_assert(std::is_same_v<Timestamp::duration::period, std::nano>, "nanosecond clock expected");
  if (total < std::numeric_limits<Rep>::min() || total > std::numeric_limits<Rep>::max()) return std::nullopt;
  return Timestamp(Timestamp::duration(static_cast<Rep>(total)));
}

Timestamp timestampFrom(const Json& value, std::string_view what) {
  std::string text = tessel::json::as<std::string>(value, what);
  if (auto t = parseTimestamp(text)) return *t;
  corrupted(what, "invalid date");
}

// ---- base64 ----

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. Everything outside it gives -1, including '=' and line breaks, so
// misplaced padding is refused by the same test as a foreign character.
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64Encode(const Bytes& data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes need 2 groups, hence 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5
    // and 46, or "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // Eight bits fill two characters with four zero bits left over: 'M' gives 19 and 16, or
    // "TQ==".
    std::uint32_t v = data[i] << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  // Keeps the reads up to text[i + 3] in bounds. Empty text passes and decodes to empty data, not
  // to a failure.
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Padding is accepted in the final group alone; in an earlier one '=' reaches sextet and
    // fails.
    bool last = i + 4 == text.size();
    int a = sextet(text[i]), b = sextet(text[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) | (static_cast<std::uint32_t>(b) << 12);
    if (last && text[i + 2] == '=' && text[i + 3] == '=') {
      if (b & 0x0F) return std::nullopt;  // stray bits: not canonical
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      break;
    }
    int c = sextet(text[i + 2]);
    if (c < 0) return std::nullopt;
    v |= static_cast<std::uint32_t>(c) << 6;
    if (last && text[i + 3] == '=') {
      // Two bytes use 16 of the 18 bits, so the low two must be zero: "TWE=" ends in 4 and passes,
      // "TWF=" ends in 5 and is refused. Each byte sequence thus has one accepted spelling.
      if (c & 0x03) return std::nullopt;
      out.push_back(static_cast<std::uint8_t>(v >> 16));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
      break;
    }
    int d = sextet(text[i + 3]);
    if (d < 0) return std::nullopt;
    v |= static_cast<std::uint32_t>(d);
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

Bytes bytesFrom(const Json& value, std::string_view what) {
  std::string text = tessel::json::as<std::string>(value, what);
  // The move hands over the decoded buffer; returning *bytes alone would copy it.
  if (auto bytes = base64Decode(text)) return std::move(*bytes);
  corrupted(what, "invalid base64 data");
}

}  // namespace tessel::core::coding
