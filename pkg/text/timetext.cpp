/*
 * Converts between Unix time, calendar fields and text with integer arithmetic; the system is
 * asked only for the current time and the local offset. Formatting a time goes through Split,
 * which adds the offset, floors to whole days and turns the day number into a date. Parsing goes
 * the other way: it checks the fields, turns the date into a day number and subtracts the offset.
 * Durations are formatted separately, from a count of nanoseconds.
 */
#include "pkg/text/timetext.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace segmill {

namespace {

struct Civil {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date, valid for any year.
Civil CivilFromDays(int64_t z) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and does not
  // shift the months before it. For z = 0: era 4, doe 135080, yoe 369, doy 306 and mp 10 give 1
  // January, and the extra year for January and February turns 1969 into 1970.
  z += 719468;
  // 146097 days make 400 Gregorian years. Subtracting 146096 first rounds negative days down, so
  // doe stays in 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far in the era, so that dividing by 365 gives a year in
  // 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2 ? 1 : 0), m, d};
}

// The inverse of CivilFromDays, with the same March-based year. (153 * n + 2) / 5 is the number of
// days before the n-th month after March: 31 for April, 61 for May. The date must already be
// valid.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Rounds down where / rounds towards zero: second -1 belongs to day -1, at 23:59:59, and not to
// day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Fields {
  Civil date;
  int hour, minute, second;
};

Fields Split(const Time& t) {
  int64_t local = t.unix_seconds + t.offset_seconds;
  int64_t days = FloorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  return {CivilFromDays(days), static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
          static_cast<int>(secs % 60)};
}

// The offset in force at that instant, so summer time follows the given date and not today's; 0
// when the conversion fails.
int32_t LocalOffset(int64_t unix_seconds) {
  time_t tt = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unix_seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offset_seconds = LocalOffset(ts.tv_sec);
  return t;
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Compares through a division because the product itself could overflow.
  if (unix_seconds > (kMax - nanos) / 1'000'000'000) return kMax;
  if (unix_seconds < kMin / 1'000'000'000) return kMin;
  return unix_seconds * 1'000'000'000 + nanos;
}

Time Time::FromUnixNanos(int64_t ns, int32_t offset_seconds) {
  Time t;
  // Flooring keeps nanos from going negative: -1 ns becomes second -1 with nanos 999'999'999.
  t.unix_seconds = FloorDiv(ns, 1'000'000'000);
  t.nanos = static_cast<int32_t>(ns - t.unix_seconds * 1'000'000'000);
  t.offset_seconds = offset_seconds;
  return t;
}

Time ToLocal(const Time& t) {
  Time out = t;
  out.offset_seconds = LocalOffset(t.unix_seconds);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  Fields f = Split(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", f.date.year,
                                f.date.month, f.date.day, f.hour, f.minute, f.second);
  if (t.nanos != 0) {
    // Padding to nine digits before trimming keeps the place value: 1'000 ns becomes "000001000",
    // then "000001".
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(fmt::format("parsing time \"{}\": not RFC 3339", s)); };
  int year, month, day, hour, minute, second;
  // Twenty characters is the shortest full form, ending in "Z". The length is tested before s[4]
  // and the later fixed positions are read.
  if (!Digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // The table allows 29 days in February, so the leap test has to refuse day 29 in ordinary years.
  // Second 60 is refused too.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] ||
      (month == 2 && day == 29 && !leap) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, not rounded.
      if (pos - start < 9) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad();
  }
  if (pos >= s.size()) return bad();
  int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  Time t;
  // The fields are local to the offset, so it is subtracted: 1970-01-01T01:00:00+01:00 gives 3600
  // - 3600 = 0.
  t.unix_seconds =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  t.nanos = static_cast<int32_t>(nanos);
  t.offset_seconds = offset;
  return t;
}

std::string FormatConsoleStamp(const Time& t) {
  Fields f = Split(t);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", f.date.year, f.date.month,
                     f.date.day, f.hour, f.minute, f.second);
}

namespace {

// Writes v / 10^prec with its fraction, trailing zeros (and a bare dot) dropped.
std::string Fraction(uint64_t v, int prec) {
  std::string digits = std::to_string(v);
  // Pads until one digit is left before the dot: v = 5 with prec 3 becomes "0005", then "0.005".
  if (static_cast<int>(digits.size()) <= prec) {
    digits.insert(0, static_cast<size_t>(prec) - digits.size() + 1, '0');
  }
  std::string whole = digits.substr(0, digits.size() - static_cast<size_t>(prec));
  std::string frac = digits.substr(digits.size() - static_cast<size_t>(prec));
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Work in unsigned so that the most negative value has a magnitude.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1'000'000'000) {
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      out = Fraction(u, 3) + "\u00b5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000;
    uint64_t frac_ns = u % 1'000'000'000;
    uint64_t hours = secs / 3600;
    uint64_t minutes = secs / 60 % 60;
    uint64_t s = secs % 60;
    std::string sec_text = Fraction(s * 1'000'000'000 + frac_ns, 9) + "s";
    if (hours > 0) {
      // Minutes are written even when 0, and hours are not split into days: 72h0m0s.
      out = std::to_string(hours) + "h" + std::to_string(minutes) + "m" + sec_text;
    } else if (minutes > 0) {
      out = std::to_string(minutes) + "m" + sec_text;
    } else {
      out = sec_text;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace segmill
