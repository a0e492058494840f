#include "fq/ingest/local/fakelog/fakelog.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <mutex>
#include <random>

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/ingest/local/fakelog/words.h"
#include "fq/net/http.h"

namespace fq::ingest::local::fakelog {
namespace {

std::mutex& RandomMutex() {
  static std::mutex mu;
  return mu;
}
std::mt19937_64& Source() {
  static std::mt19937_64 source(5489u);
  return source;
}
std::atomic<Clock*> now_clock{nullptr};

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kEndpoints[] = {"/v1/account/balance", "/v1/account/transfer",
                                           "/v1/account/history", "/v1/login", "/v1/logout"};
// One slot in a hundred is 500; nine in ten are 200.
constexpr std::array<int, 100> kSimpleStatuses = [] {
  std::array<int, 100> s{};
  for (auto& v : s) v = 200;
  s[0] = 500;
  s[1] = s[2] = 201;
  s[3] = 206;
  s[4] = s[5] = s[6] = 404;
  s[7] = s[8] = 401;
  s[9] = 403;
  return s;
}();
constexpr std::string_view kOrganisation = "3f6d2a7e-9b1c-4e58-8a0d-5c7b2e91f4a6";

// The broken-down clock reading of `t` in its own zone, and the milliseconds.
struct Civil {
  struct tm tm {};
  int64_t millis = 0;
  int64_t nanos = 0;
};
Civil Break(const LogTime& t) {
  Civil c;
  const auto since = t.at.time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  time_t local = static_cast<time_t>(secs + t.offset.count());
  gmtime_r(&local, &c.tm);
  c.nanos = frac;
  c.millis = frac / 1'000'000;
  return c;
}

std::string Offset(const LogTime& t) {
  int64_t s = t.offset.count();
  char sign = s < 0 ? '-' : '+';
  s = s < 0 ? -s : s;
  return Sprintf("%c%02d%02d", sign, s / 3600, (s % 3600) / 60);
}

template <class T>
T Pick(std::span<const T> list) {
  return list[static_cast<size_t>(Number(0, static_cast<int64_t>(list.size()) - 1))];
}
std::string PickText(std::span<const std::string_view> list) { return std::string(Pick(list)); }

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string NoSpaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

// "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" in the time's own zone.
std::string MillisZ(const LogTime& t) {
  Civil c = Break(t);
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", c.tm.tm_year + 1900, c.tm.tm_mon + 1,
                 c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, c.millis);
}

std::string AccessLine(std::string_view time_text, int64_t size_max) {
  return Sprintf("%s - %s [%s] \"%s %s %s\" %d %d", IPv4Address(), RandAuthUserID(), time_text,
                 HTTPMethod(), RandResourceURI(), RandHTTPVersion(), HTTPStatusCode(),
                 Number(0, size_max));
}

std::string Version(int a, int b) { return Sprintf("%d.%d", Number(a, b), Number(0, 9)); }

}  // namespace

LogTime LocalTime(WallTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return LogTime{t, std::chrono::seconds(tm.tm_gmtoff)};
}

void Seed(uint64_t seed) {
  std::lock_guard lock(RandomMutex());
  Source().seed(seed);
}

int64_t Number(int64_t a, int64_t b) {
  if (b < a) std::swap(a, b);
  std::uniform_int_distribution<int64_t> d(a, b);
  std::lock_guard lock(RandomMutex());
  return d(Source());
}

void SetNowClock(Clock* clock) { now_clock.store(clock); }

// ---- fake values -------------------------------------------------------------------------------

std::string IPv4Address() {
  return Sprintf("%d.%d.%d.%d", Number(0, 255), Number(0, 255), Number(0, 255), Number(0, 255));
}

std::string MacAddress() {
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) out += ":";
    out += Sprintf("%02x", Number(0, 254));
  }
  return out;
}

std::string HTTPMethod() {
  static constexpr std::string_view kMethods[] = {"HEAD", "GET", "POST", "PUT", "PATCH", "DELETE"};
  return PickText(kMethods);
}

int HTTPStatusCode() {
  static constexpr int kCodes[] = {100, 200, 201, 203, 204, 205, 301, 302, 304, 400, 401,
                                   403, 404, 405, 406, 416, 500, 501, 502, 503, 504};
  return Pick<int>(kCodes);
}

std::string LogLevel() {
  static constexpr std::string_view kLevels[] = {"emerg",  "alert", "crit",  "error",   "warn",
                                                 "notice", "info",  "debug", "trace1-8"};
  return PickText(kLevels);
}

std::string Noun() { return PickText(Nouns()); }
std::string Word() { return Bool() ? Noun() : PickText(Verbs()); }
std::string Country() { return PickText(Countries()); }
std::string Username() { return PickText(Surnames()) + Sprintf("%d", Number(1000, 9999)); }
std::string BuzzWord() { return PickText(BuzzWords()); }

std::string DomainName() {
  static constexpr std::string_view kTlds[] = {"com", "biz", "info", "name", "net", "org", "io"};
  std::string name = NoSpaces(Lower(PickText(JobDescriptors()) + BuzzWord()));
  return name + "." + PickText(kTlds);
}

std::string URL() {
  std::string url = Sprintf("%s://www.%s/", Bool() ? "http" : "https", DomainName());
  int64_t segments = Number(1, 4);
  for (int64_t i = 0; i < segments; ++i) {
    if (i > 0) url += "/";
    url += Lower(BuzzWord());
  }
  return NoSpaces(url);
}

std::string UserAgent() {
  static constexpr std::string_view kPlatforms[] = {
      "Windows NT 10.0; Win64; x64", "Macintosh; Intel Mac OS X 10_15_7", "X11; Linux x86_64",
      "Windows NT 6.1; WOW64", "X11; Ubuntu; Linux i686"};
  const std::string platform = PickText(kPlatforms);
  switch (Number(0, 4)) {
    case 0:
    case 1:
      return Sprintf(
          "Mozilla/5.0 (%s) AppleWebKit/%d.%d (KHTML, like Gecko) Chrome/%d.0.%d.%d Safari/%d.%d",
          platform, Number(531, 537), Number(0, 36), Number(40, 120), Number(1000, 6000),
          Number(0, 200), Number(531, 537), Number(0, 36));
    case 2:
      return Sprintf("Mozilla/5.0 (%s; rv:%s) Gecko/20100101 Firefox/%s", platform,
                     Version(40, 120), Version(40, 120));
    case 3:
      return Sprintf(
          "Mozilla/5.0 (%s) AppleWebKit/%d.%d (KHTML, like Gecko) Version/%s Safari/%d.%d",
          platform, Number(531, 605), Number(0, 36), Version(5, 17), Number(531, 605),
          Number(0, 36));
    default:
      return Sprintf("Opera/%s (%s; U; en-US) Presto/2.%d.%d Version/%s", Version(8, 12), platform,
                     Number(8, 12), Number(100, 400), Version(10, 12));
  }
}

std::string HackerPhrase() {
  auto abbr = [] { return PickText(HackerAbbreviations()); };
  auto adj = [] { return PickText(HackerAdjectives()); };
  auto noun = [] { return PickText(HackerNouns()); };
  auto verb = [] { return PickText(HackerVerbs()); };
  auto ing = [] { return PickText(HackerIngVerbs()); };
  std::string s;
  switch (Number(0, 7)) {
    case 0:
      s = Sprintf("if we %s the %s, we can get to the %s %s through the %s %s %s!", verb(), noun(),
                  abbr(), noun(), adj(), abbr(), noun());
      break;
    case 1:
      s = Sprintf("we need to %s the %s %s %s!", verb(), adj(), abbr(), noun());
      break;
    case 2:
      s = Sprintf("try to %s the %s %s, maybe it will %s the %s %s!", verb(), abbr(), noun(),
                  verb(), adj(), noun());
      break;
    case 3:
      s = Sprintf("you can't %s the %s without %s the %s %s %s!", verb(), noun(), ing(), adj(),
                  abbr(), noun());
      break;
    case 4:
      s = Sprintf("use the %s %s %s, then you can %s the %s %s!", adj(), abbr(), noun(), verb(),
                  adj(), noun());
      break;
    case 5:
      s = Sprintf("the %s %s is down, %s the %s %s so we can %s the %s!", abbr(), noun(), verb(),
                  adj(), noun(), verb(), noun());
      break;
    case 6:
      s = Sprintf("%s the %s won't do anything, we need to %s the %s %s %s!", ing(), noun(), verb(),
                  adj(), abbr(), noun());
      break;
    default:
      s = Sprintf("I'll %s the %s %s %s, that should %s the %s %s!", verb(), adj(), abbr(), noun(),
                  verb(), abbr(), noun());
      break;
  }
  if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string Password() {
  static constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kDigits = "0123456789";
  static constexpr std::string_view kAll =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  auto one = [](std::string_view from) {
    return from[static_cast<size_t>(Number(0, static_cast<int64_t>(from.size()) - 1))];
  };
  std::string p{one(kLower), one(kUpper), one(kDigits), one(kAll), one(kAll), one(kAll)};
  for (size_t i = p.size() - 1; i > 0; --i) {
    std::swap(p[i], p[static_cast<size_t>(Number(0, static_cast<int64_t>(i)))]);
  }
  return p;
}

bool Bool() { return Number(0, 1) == 1; }

// ---- pickers -----------------------------------------------------------------------------------

std::string RandHTTPVersion() {
  static constexpr std::string_view kVersions[] = {"HTTP/1.0", "HTTP/1.1", "HTTP/2.0"};
  return PickText(kVersions);
}

std::string RandAnyString(std::span<const std::string_view> list) { return PickText(list); }
int64_t RandAnyInt(std::span<const int> list) { return Pick<int>(list); }

std::string RandAuthUserID() { return Bool() ? "-" : Lower(Username()); }

std::string RandResourceURI() {
  std::string uri;
  int64_t segments = Number(1, 4);
  for (int64_t i = 0; i < segments; ++i) uri += "/" + fq::net::QueryEscape(BuzzWord());
  return Lower(uri);
}

std::span<const std::string_view> SimpleEndpoints() { return kEndpoints; }

// ---- formats -----------------------------------------------------------------------------------

std::string ApacheNumericTime(const LogTime& t) {
  Civil c = Break(t);
  return Sprintf("%02d/%02d/%04d:%02d:%02d:%02d %s", c.tm.tm_mday, c.tm.tm_mon + 1,
                 c.tm.tm_year + 1900, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, Offset(t));
}

std::string NewApacheCommonLog(const LogTime& t) { return AccessLine(ApacheNumericTime(t), 30000); }

std::string NewCommonLogFormat(const LogTime& t) {
  Civil c = Break(t);
  std::string when =
      Sprintf("%02d/%s/%04d:%02d:%02d:%02d %s", c.tm.tm_mday, kMonths[c.tm.tm_mon],
              c.tm.tm_year + 1900, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, Offset(t));
  return AccessLine(when, 30000);
}

std::string NewApacheCombinedLog(const LogTime& t) {
  return Sprintf("%s - %s [%s] \"%s %s %s\" %d %d \"%s\" \"%s\"", IPv4Address(), RandAuthUserID(),
                 ApacheNumericTime(t), HTTPMethod(), RandResourceURI(), RandHTTPVersion(),
                 HTTPStatusCode(), Number(30, 100000), URL(), UserAgent());
}

std::string NewApacheCombinedSimpleLog(const LogTime& t) {
  return Sprintf("%s - %s [%s] \"%s %s %s\" %d %d \"%s\" \"%s\"", IPv4Address(), RandAuthUserID(),
                 ApacheNumericTime(t), HTTPMethod(), RandAnyString(kEndpoints), RandHTTPVersion(),
                 RandAnyInt(kSimpleStatuses), Number(0, 30000), URL(), UserAgent());
}

std::string NewApacheErrorLog(const LogTime& t) {
  Civil c = Break(t);
  std::string when =
      Sprintf("%s %s %02d %02d:%02d:%02d %04d", kDays[c.tm.tm_wday], kMonths[c.tm.tm_mon],
              c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec, c.tm.tm_year + 1900);
  return Sprintf("[%s] [%s:%s] [pid %d:tid %d] [client: %s] %s", when, Word(), LogLevel(),
                 Number(1, 10000), Number(1, 10000), IPv4Address(), HackerPhrase());
}

std::string NewRFC3164Log(const LogTime& t) {
  Civil c = Break(t);
  std::string when = Sprintf("%s %02d %02d:%02d:%02d", kMonths[c.tm.tm_mon], c.tm.tm_mday,
                             c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
  return Sprintf("<%d>%s %s %s[%d]: %s", Number(0, 191), when, Lower(Username()), Word(),
                 Number(1, 10000), HackerPhrase());
}

std::string NewRFC5424Log(const LogTime& t) {
  return Sprintf("<%d>%d %s %s %s %d ID%d %s %s", Number(0, 191), Number(1, 3), MillisZ(t),
                 DomainName(), Word(), Number(1, 10000), Number(1, 1000), "-", HackerPhrase());
}

std::string NewInfoBloxDNSEventFormat(const LogTime& t) {
  static constexpr std::string_view kTProperty[] = {"GENERIC", "SPECIAL", "FOCUSED"};
  static constexpr std::string_view kConfidence[] = {"HIGH", "MEDIUM", "LOW"};
  static constexpr std::string_view kRData[] = {"SOME", "ANY", "NONE"};
  static constexpr std::string_view kQType[] = {"A", "AAA", "MX", "TXT"};
  static constexpr std::string_view kFeedName[] = {"RANSOMWARE", "CUSTOM"};
  static constexpr std::string_view kFeedType[] = {"DOMAIN", "IP-BASED"};
  static constexpr std::string_view kOS[] = {"Windows", "Darwin", "Linux"};
  Civil c = Break(t);
  const std::pair<std::string_view, std::string> fields[] = {
      {"qname", URL()},
      {"device", IPv4Address()},
      {"user", RandAuthUserID()},
      {"tclass", Noun()},
      {"tproperty", PickText(kTProperty)},
      {"event_time", Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", c.tm.tm_year + 1900, c.tm.tm_mon + 1,
                             c.tm.tm_mday, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec)},
      {"confidence", PickText(kConfidence)},
      {"rcode", Sprintf("%d", Number(1, 5))},
      {"rdata", PickText(kRData)},
      {"country", Country()},
      {"qtype", PickText(kQType)},
      {"pid", Sprintf("%d", Number(1, 100))},
      {"network", Sprintf("NETWORK-%d", Number(1, 10))},
      {"feed_name", PickText(kFeedName)},
      {"feed_type", PickText(kFeedType)},
      {"policy_name", "Default Global Policy"},
      {"mac_address", MacAddress()},
      {"os_version", PickText(kOS)},
  };
  std::string out = "{";
  for (const auto& [key, value] : fields) {
    if (out.size() > 1) out += ",";
    codec::AppendJsonString(out, key);
    out += ":";
    codec::AppendJsonString(out, value);
  }
  out += "}";
  return out;
}

std::string NewInfoBloxDNSResponseLogFormat(const LogTime& t) {
  static constexpr std::string_view kQType[] = {"A", "AAA", "MX", "TXT"};
  static constexpr std::string_view kQClass[] = {"A", "B", "C", "D"};
  static constexpr std::string_view kProtocol[] = {"UDP", "TCP"};
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.at.time_since_epoch()).count();
  const int64_t secs =
      std::chrono::duration_cast<std::chrono::seconds>(t.at.time_since_epoch()).count();
  std::string out = "{";
  auto key = [&out](std::string_view k) {
    if (out.size() > 1) out += ",";
    codec::AppendJsonString(out, k);
    out += ":";
  };
  auto text = [&](std::string_view k, const std::string& v) {
    key(k);
    codec::AppendJsonString(out, v);
  };
  auto number = [&](std::string_view k, int64_t v) {
    key(k);
    out += Sprintf("%d", v);
  };
  auto flag = [&](std::string_view k, bool v) {
    key(k);
    out += v ? "true" : "false";
  };
  number("opcode", Number(1, 10));
  number("timestamp", secs);
  text("qname", MacAddress());
  text("qtype", PickText(kQType));
  text("qclass", PickText(kQClass));
  text("source", Noun());
  text("qip", IPv4Address());
  text("qport", Sprintf("%d", Number(1000, 65000)));
  text("rip", IPv4Address());
  text("rport", Sprintf("%d", Number(1000, 65000)));
  text("protocol", PickText(kProtocol));
  text("delay", Sprintf("%d", Number(1, 100)));
  text("rcode", Sprintf("%d", Number(200, 599)));
  text("type", Sprintf("%d", Number(0, 7)));
  for (std::string_view f : {"qqr", "qaa", "qtc", "qrd", "qra", "qad", "qcd", "qdo", "rqr", "raa",
                             "rtc", "rrd", "rra", "rad", "rcd", "rdo", "rrr1", "rrr2", "rrr3"}) {
    flag(f, Bool());
  }
  text("view", Noun());
  flag("anonymized", Bool());
  number("nanosec", nanos);
  text("pid", Sprintf("%d", Number(1, 100)));
  text("cid", Sprintf("%d", Number(1, 100)));
  text("tid", Sprintf("%d", Number(1, 100)));
  out += "}";
  return out;
}

std::string NewAPILogFormat(const LogTime& t) {
  static constexpr std::string_view kLevels[] = {"DEBUG", "INFO", "ERROR"};
  static constexpr std::string_view kMethods[] = {"PUT", "GET", "POST"};
  Clock* clock = now_clock.load();
  LogTime now{clock != nullptr ? clock->Now() : std::chrono::system_clock::now(), t.offset};
  return Sprintf(
      "%s %s middleware/authz:383 request flog_log_generator spec:{uri:/v1/orgs/%s/"
      "confs/- method:%s password:%s}",
      MillisZ(now), PickText(kLevels), kOrganisation, PickText(kMethods), Password());
}

std::string NewLog(std::string_view format, const LogTime& t) {
  using Maker = std::string (*)(const LogTime&);
  static constexpr std::pair<std::string_view, Maker> kFormats[] = {
      {"apache_common", NewApacheCommonLog},
      {"apache_combined", NewApacheCombinedLog},
      {"apache_combined_simple", NewApacheCombinedSimpleLog},
      {"apache_error", NewApacheErrorLog},
      {"common_log", NewCommonLogFormat},
      {"rfc3164", NewRFC3164Log},
      {"rfc5424", NewRFC5424Log},
      {"infoblox_dns_event", NewInfoBloxDNSEventFormat},
      {"infoblox_dns_log_format", NewInfoBloxDNSResponseLogFormat},
      {"api_logs", NewAPILogFormat},
  };
  for (const auto& [name, make] : kFormats) {
    if (name == format) return make(t);
  }
  return "";
}

}  // namespace fq::ingest::local::fakelog
