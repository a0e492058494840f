// Synthetic log lines: given a format name and a point in time, one line of that format filled
// with random but plausible values. Every draw comes from one process-wide pseudo-random
// source, safe for concurrent use, which only Seed reseeds.
//
//   fakelog::Seed(42);
//   auto line = fakelog::NewLog("apache_combined_simple", fakelog::LocalTime(clock.Now()));
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "fq/base/clock.h"

namespace fq::ingest::local::fakelog {

// A point in time and the offset from UTC of the zone it is written in.
struct LogTime {
  WallTime at;
  std::chrono::seconds offset{0};
};
// `t` in the process's local zone.
LogTime LocalTime(WallTime t);

// ---- randomness --------------------------------------------------------------------------------
void Seed(uint64_t seed);
// A uniformly drawn integer in [a, b], both included.
int64_t Number(int64_t a, int64_t b);
// The clock "api_logs" reads its own time from (the system clock unless set; must outlive use).
void SetNowClock(Clock* clock);

// ---- fake values -------------------------------------------------------------------------------
std::string IPv4Address();
std::string MacAddress();
std::string HTTPMethod();
int HTTPStatusCode();
std::string LogLevel();  // Apache error-log levels
std::string Noun();
std::string Word();
std::string Country();
std::string Username();
std::string BuzzWord();
std::string DomainName();
std::string URL();
std::string UserAgent();
std::string HackerPhrase();
std::string Password();
bool Bool();

// ---- pickers -----------------------------------------------------------------------------------
std::string RandHTTPVersion();
std::string RandAnyString(std::span<const std::string_view> list);
int64_t RandAnyInt(std::span<const int> list);
std::string RandAuthUserID();
std::string RandResourceURI();

// ---- time notation -----------------------------------------------------------------------------
// "14/12/2023:23:59:01 +0000"
std::string ApacheNumericTime(const LogTime& t);

// ---- formats -----------------------------------------------------------------------------------
// The line of `format` for `t`; "" for a name outside the table. Lines never end in a newline.
std::string NewLog(std::string_view format, const LogTime& t);
std::string NewApacheCommonLog(const LogTime& t);
std::string NewApacheCombinedLog(const LogTime& t);
std::string NewApacheCombinedSimpleLog(const LogTime& t);
std::string NewApacheErrorLog(const LogTime& t);
std::string NewCommonLogFormat(const LogTime& t);
std::string NewRFC3164Log(const LogTime& t);
std::string NewRFC5424Log(const LogTime& t);
std::string NewInfoBloxDNSEventFormat(const LogTime& t);
std::string NewInfoBloxDNSResponseLogFormat(const LogTime& t);
std::string NewAPILogFormat(const LogTime& t);

// The five endpoints of "apache_combined_simple".
std::span<const std::string_view> SimpleEndpoints();

}  // namespace fq::ingest::local::fakelog
