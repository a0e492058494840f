/*
 * Turns a log record into one tab-separated text line and writes it to a file descriptor.
 * EncodeLine appends the time, level, caller, message, optional JSON fields and optional stack to
 * the caller's buffer, and FdWriter then pushes the bytes out. The time text is cached per thread,
 * so formatting takes no lock here. Colour is a separate decision, made from two environment
 * settings, and reaches the encoder as a flag.
 */
#include "fq/runtime/log_output.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::runtime {
namespace {

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Seconds-resolution part of the time text, kept per thread: most lines fall in the same second
// as the previous one, and the zone conversion is the expensive part.
struct SecondCache {
  // A value no real time has, so the first call on each thread fills the cache.
  int64_t second = INT64_MIN;
  char text[32];
  std::size_t text_len = 0;
  char zone[8];
  std::size_t zone_len = 0;
};

std::string_view ColourCode(Level level) {
  switch (level) {
    case Level::kDebug:
      return "\x1b[35m";
    case Level::kInfo:
      return "\x1b[34m";
    case Level::kWarn:
      return "\x1b[33m";
    // Error, panic and fatal all share red.
    default:
      return "\x1b[31m";
  }
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace

void AppendLocalTime(std::string& out, std::chrono::system_clock::time_point time) {
  thread_local SecondCache cache;
  const auto since_epoch = time.time_since_epoch();
  auto ms = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count();
  // Rounds down for times before 1970 too, so that the milliseconds stay within 0 to 999. For ms =
  // -1 the second is -1 and the remainder 999, where plain division would give second 0 and -1.
  int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - second * 1000);
  if (cache.second != second) {
    std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::string text;
    AppendF(text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
            tm.tm_hour, tm.tm_min, tm.tm_sec);
    cache.text_len = std::min(text.size(), sizeof(cache.text));
    std::memcpy(cache.text, text.data(), cache.text_len);
    long off = tm.tm_gmtoff;
    std::string zone;
    if (off == 0) {
      zone = "Z";
    } else {
      zone.push_back(off < 0 ? '-' : '+');
      long a = off < 0 ? -off : off;
      // The offset is in seconds: -12600 gives 3 hours and 30 minutes, written "-0330".
      Append2(zone, static_cast<int>(a / 3600));
      Append2(zone, static_cast<int>(a / 60 % 60));
    }
    cache.zone_len = zone.size();
    std::memcpy(cache.zone, zone.data(), zone.size());
    // Set last, so an exception while the texts are being built cannot leave the cache claiming a
    // second it does not hold.
    cache.second = second;
  }
  out.append(cache.text, cache.text_len);
  out.push_back('.');
  out.push_back(static_cast<char>('0' + millis / 100));
  // Together with the digit before it, this pads to three places: 7 ms becomes "007".
  Append2(out, millis % 100);
  out.append(cache.zone, cache.zone_len);
}

std::string_view CallerDirFile(std::string_view file_name) {
  auto last = file_name.rfind('/');
  // A slash at index 0 has to stop here, because last - 1 would wrap around and the next search
  // would find the same slash again. Otherwise "/src/a/b.cpp" is cut to "a/b.cpp", and "a/b.cpp"
  // stays whole.
  if (last == std::string_view::npos || last == 0) return file_name;
  auto prev = file_name.rfind('/', last - 1);
  if (prev == std::string_view::npos) return file_name;
  return file_name.substr(prev + 1);
}

void EncodeLine(std::string& out, const LineParts& parts) {
  AppendLocalTime(out, parts.time);
  out.push_back('\t');
  if (parts.colour) {
    out.append(ColourCode(parts.level));
    out.append(OutputLevelName(parts.level));
    out.append("\x1b[0m");
  } else {
    out.append(OutputLevelName(parts.level));
  }
  out.push_back('\t');
  out.append(CallerDirFile(parts.caller_file));
  out.push_back(':');
  char digits[16];
  int n = 0;
  unsigned line = parts.line;
  do {
    digits[n++] = static_cast<char>('0' + line % 10);
    line /= 10;
  } while (line != 0);
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('\t');
  // The message goes in as it is; only field keys and values are escaped.
  out.append(parts.message);
  if (!parts.fields.empty()) {
    out.append("\t{");
    bool first = true;
    for (const auto& f : parts.fields) {
      if (!first) out.push_back(',');
      first = false;
      AppendJsonString(out, f.key);
      out.push_back(':');
      AppendJsonString(out, f.value);
    }
    out.push_back('}');
  }
  if (!parts.stack.empty()) {
    out.push_back('\n');
    out.append(parts.stack);
  }
  out.push_back('\n');
}

bool ColourFromSettings(std::optional<std::string_view> use_local_logger,
                        std::optional<std::string_view> mode) {
  // A true word here wins over the mode. Any other value, "0" included, does not switch colour off
  // but leaves the choice to the mode.
  if (use_local_logger) {
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
    if (std::find(std::begin(kTrue), std::end(kTrue), *use_local_logger) != std::end(kTrue)) {
      return true;
    }
  }
  if (!mode) return false;
  return ascii::EqualFold(ascii::TrimSpace(*mode), "local");
}

bool ColourFromEnvironment() {
  auto read = [](const char* name) -> std::optional<std::string_view> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
  };
  return ColourFromSettings(read("FQ_USE_LOCAL_LOGGER"), read("FQ_MODE"));
}

Result<void> FdWriter::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write %d: %s", fd_, std::strerror(errno));
    }
    // write() may take only part of the line: if it accepts 60 of 100 bytes, the next round sends
    // the other 40. An interrupted call is simply repeated.
    line.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

void FdWriter::Sync() { ::fsync(fd_); }

void ReportWriteFailure(std::chrono::system_clock::time_point time, const Error& err) {
  std::string text;
  AppendLocalTime(text, time);
  AppendF(text, " write error: %v\n", err);
  // Goes straight to standard error, and the result is dropped because a failure here has nowhere
  // left to be reported.
  [[maybe_unused]] auto n = ::write(2, text.data(), text.size());
}

}  // namespace fq::runtime
