/*
 * Turns a table of named texts that refer to each other as %{NAME} into complete expression texts,
 * and compiles those on request. Building collects the references of each text, works out how deep
 * each pattern's references go, and then fills the texts in level by level, so that whatever is
 * inserted is already complete. The depth walk must come before the filling: it is what finds
 * missing names and cycles, and the filling looks names up without a check. After that the const
 * lookups only read the resolved texts, and two of them compile what they find.
 */
#include "fq/text/patterns/grok.h"

#include <algorithm>

#include "fq/base/format.h"
#include "fq/base/regex.h"

namespace fq::text::patterns {

namespace {

// Only these rows are loaded; the (own) rows and HOSTNAME are particular to this library.
constexpr GrokRow kLibrary[] = {
    {"SQL_QUERY",
     R"grok((?:select|SELECT|\*)\s+(?:.*)\s+(?:from|FROM)\s+(?:.*)\s+(?:where|WHERE)(?:.*))grok"},
    {"SQL_QUERY_RAGEL",
     R"grok((?:select|SELECT|\*)\s+(?:.*)\s+(?:from|FROM)\s+(?:.*)\s+(?:where|WHERE)(?:.*))grok"},
    {"DIGITS", R"grok((?:[^ \t\r\n\v\f}{)(><}/;]*\d[^ \t\r\n\v\f}{)(></;)]*){2,})grok"},
    {"DIGITS_RAGEL", R"grok((?:[[:^space:]]*\d[[:^space:]]*){2,})grok"},
    {"SPECIAL_CHARS", R"grok([}{}><)(\"'|,;.:\[\]-])grok"},
    {"STARS", R"grok(\*[\*| ]*\*)grok"},
    {"EXECUTABLE", R"grok([a-zA-Z0-9_\-.]+exe)grok"},
    {"EXECUTABLE_RAGEL", R"grok([[:alnum:]_\-.]+exe)grok"},
    {"FQDN", R"grok([a-zA-Z0-9_\-.]+\.(?:com|edu|io|org|net|gov)(?:\.[a-z]{2})?)grok"},
    {"MULTISPACE", R"grok(\s+)grok"},
    {"USER_PAIR", R"grok(user\s+%{USERNAME})grok"},
    {"HEX", R"grok(\b(0[xX]?[0-9a-fA-F]{4,})\b)grok"},
    {"USERNAME", R"grok([a-zA-Z0-9._-]+)grok"},
    {"USER", R"grok(%{USERNAME})grok"},
    {"EMAILLOCALPART", R"grok([a-zA-Z][a-zA-Z0-9_.+-=:]+)grok"},
    {"EMAILADDRESS", R"grok(%{EMAILLOCALPART}@%{HOSTNAME})grok"},
    {"HTTPDUSER", R"grok(%{EMAILADDRESS}|%{USER})grok"},
    {"INT", R"grok((?:[+-]?(?:[0-9]+)))grok"},
    {"BASE10NUM", R"grok(([+-]?(?:[0-9]+(?:\.[0-9]+)?)|\.[0-9]+))grok"},
    {"BASE10NUM_RAGEL", R"grok((?:[-+]?[[:digit:]]*\.?[[:digit:]]+))grok"},
    {"NUMBER", R"grok((?:%{BASE10NUM}))grok"},
    {"NUMBER_RAGEL", R"grok((?:%{BASE10NUM_RAGEL}))grok"},
    {"BASE16NUM", R"grok((0[xX]?[0-9a-fA-F]+))grok"},
    {"POSINT", R"grok(\b(?:[1-9][0-9]*)\b)grok"},
    {"NONNEGINT", R"grok(\b(?:[0-9]+)\b)grok"},
    {"WORD", R"grok(\b\w+\b)grok"},
    {"NOTSPACE", R"grok(\S+)grok"},
    {"SPACE", R"grok(\s*)grok"},
    {"DATA", R"grok(.*?)grok"},
    {"GREEDYDATA", R"grok(.*)grok"},
    {"QUOTEDSTRING", R"grok("([^"\\]*(\\.[^"\\]*)*)"|\'([^\'\\]*(\\.[^\'\\]*)*)\')grok"},
    {"UUID", R"grok([A-Fa-f0-9]{8}-(?:[A-Fa-f0-9]{4}-){3}[A-Fa-f0-9]{12})grok"},
    {"MAC", R"grok((?:%{CISCOMAC}|%{WINDOWSMAC}|%{COMMONMAC}))grok"},
    {"CISCOMAC", R"grok((?:(?:[A-Fa-f0-9]{4}\.){2}[A-Fa-f0-9]{4}))grok"},
    {"WINDOWSMAC", R"grok((?:(?:[A-Fa-f0-9]{2}-){5}[A-Fa-f0-9]{2}))grok"},
    {"COMMONMAC", R"grok((?:(?:[A-Fa-f0-9]{2}:){5}[A-Fa-f0-9]{2}))grok"},
    {"IPV6",
     R"grok(((([0-9A-Fa-f]{1,4}:){7}([0-9A-Fa-f]{1,4}|:))|(([0-9A-Fa-f]{1,4}:){6}(:[0-9A-Fa-f]{1,4}|((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})|:))|(([0-9A-Fa-f]{1,4}:){5}(((:[0-9A-Fa-f]{1,4}){1,2})|:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3})|:))|(([0-9A-Fa-f]{1,4}:){4}(((:[0-9A-Fa-f]{1,4}){1,3})|((:[0-9A-Fa-f]{1,4})?:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9A-Fa-f]{1,4}:){3}(((:[0-9A-Fa-f]{1,4}){1,4})|((:[0-9A-Fa-f]{1,4}){0,2}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9A-Fa-f]{1,4}:){2}(((:[0-9A-Fa-f]{1,4}){1,5})|((:[0-9A-Fa-f]{1,4}){0,3}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(([0-9A-Fa-f]{1,4}:){1}(((:[0-9A-Fa-f]{1,4}){1,6})|((:[0-9A-Fa-f]{1,4}){0,4}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:))|(:(((:[0-9A-Fa-f]{1,4}){1,7})|((:[0-9A-Fa-f]{1,4}){0,5}:((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}))|:)))(%.+)?)grok"},
    {"IPV4",
     R"grok((?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))grok"},
    {"IP", R"grok((?:%{IPV6}|%{IPV4}))grok"},
    {"HOSTNAME",
     R"grok(\b(?:[0-9A-Za-z][0-9A-Za-z-]+)(?:\.(?:[0-9A-Za-z][0-9A-Za-z-]+))*(\.?|\b))grok"},
    {"HOST", R"grok(%{HOSTNAME})grok"},
    {"IPORHOST", R"grok((?:%{IP}|%{HOSTNAME}))grok"},
    {"HOSTPORT", R"grok(%{IPORHOST}:%{POSINT})grok"},
    {"PATH", R"grok((?:%{UNIXPATH}|%{WINPATH}))grok"},
    {"PATH_RAGEL", R"grok((?:%{UNIXPATH_RAGEL}|%{WINPATH_RAGEL}))grok"},
    {"UNIXPATH", R"grok((/[\w_%!$@:.,-]?/?)(\S+)?)grok"},
    {"UNIXPATH_RAGEL", R"grok((?:/[[:graph:]]?/?)(?:\S+)?)grok"},
    {"TTY", R"grok((?:/dev/(pts|tty([pq])?)(\w+)?/?(?:[0-9]+)))grok"},
    {"WINPATH", R"grok(([A-Za-z]:|\\)(?:\\[^\\?*]*)+)grok"},
    {"WINPATH_RAGEL", R"grok((?:[[:alpha:]]:|\\)(?:\\[^\\?*]*)+)grok"},
    {"URIPROTO", R"grok([A-Za-z]+(\+[A-Za-z+]+)?)grok"},
    {"URIHOST", R"grok(%{IPORHOST}(?::%{POSINT:port})?)grok"},
    {"URIPATH", R"grok((?:/[A-Za-z0-9$.+!*'(){},~:;=@#%_\-]*)+)grok"},
    {"URIPARAM", R"grok(\?[A-Za-z0-9$.+!*'|(){},~@#%&/=:;_?\-\[\]<>]*)grok"},
    {"URIPATHPARAM", R"grok(%{URIPATH}(?:%{URIPARAM})?)grok"},
    {"URI", R"grok(%{URIPROTO}://(?:%{USER}(?::[^@]*)?@)?(?:%{URIHOST})?(?:%{URIPATHPARAM})?)grok"},
    {"MONTH",
     R"grok(\b(?:Jan(?:uary|uar)?|Feb(?:ruary|ruar)?|M(?:a|ä)?r(?:ch|z)?|Apr(?:il)?|Ma(?:y|i)?|Jun(?:e|i)?|Jul(?:y)?|Aug(?:ust)?|Sep(?:tember)?|O(?:c|k)?t(?:ober)?|Nov(?:ember)?|De(?:c|z)(?:ember)?)\b)grok"},
    {"MONTHNUM", R"grok((?:0?[1-9]|1[0-2]))grok"},
    {"MONTHNUM2", R"grok((?:0[1-9]|1[0-2]))grok"},
    {"MONTHDAY", R"grok((?:(?:0[1-9])|(?:[12][0-9])|(?:3[01])|[1-9]))grok"},
    {"DAY",
     R"grok((?:Mon(?:day)?|Tue(?:sday)?|Wed(?:nesday)?|Thu(?:rsday)?|Fri(?:day)?|Sat(?:urday)?|Sun(?:day)?))grok"},
    {"YEAR", R"grok((\d\d){1,2})grok"},
    {"HOUR", R"grok((?:2[0123]|[01]?[0-9]))grok"},
    {"MINUTE", R"grok((?:[0-5][0-9]))grok"},
    {"SECOND", R"grok((?:(?:[0-5]?[0-9]|60)(?:[:.,][0-9]+)?))grok"},
    {"TIME", R"grok(([^0-9]?)%{HOUR}:%{MINUTE}(?::%{SECOND})([^0-9]?))grok"},
    {"DATE_US", R"grok(%{MONTHNUM}[/-]%{MONTHDAY}[/-]%{YEAR})grok"},
    {"DATE_EU", R"grok(%{MONTHDAY}[./-]%{MONTHNUM}[./-]%{YEAR})grok"},
    {"ISO8601_TIMEZONE", R"grok((?:Z|[+-]%{HOUR}(?::?%{MINUTE})))grok"},
    {"ISO8601_SECOND", R"grok((?:%{SECOND}|60))grok"},
    {"TIMESTAMP_ISO8601",
     R"grok(%{YEAR}-%{MONTHNUM}-%{MONTHDAY}[T ]%{HOUR}:?%{MINUTE}(?::?%{SECOND})?%{ISO8601_TIMEZONE}?)grok"},
    {"DATE", R"grok(%{DATE_US}|%{DATE_EU})grok"},
    {"DATESTAMP", R"grok(%{DATE}[- ]%{TIME})grok"},
    {"TZ", R"grok((?:[PMCE][SD]T|UTC))grok"},
    {"DATESTAMP_RFC822", R"grok(%{DAY} %{MONTH} %{MONTHDAY} %{YEAR} %{TIME} %{TZ})grok"},
    {"DATESTAMP_RFC2822",
     R"grok(%{DAY}, %{MONTHDAY} %{MONTH} %{YEAR} %{TIME} %{ISO8601_TIMEZONE})grok"},
    {"DATESTAMP_OTHER", R"grok(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{TZ} %{YEAR})grok"},
    {"DATESTAMP_EVENTLOG", R"grok(%{YEAR}%{MONTHNUM2}%{MONTHDAY}%{HOUR}%{MINUTE}%{SECOND})grok"},
    {"HTTPDERROR_DATE", R"grok(%{DAY} %{MONTH} %{MONTHDAY} %{TIME} %{YEAR})grok"},
    {"SYSLOGTIMESTAMP", R"grok(%{MONTH} +%{MONTHDAY} %{TIME})grok"},
    {"PROG", R"grok([\x21-\x5a\x5c\x5e-\x7e]+)grok"},
    {"SYSLOGPROG", R"grok(%{PROG:program}(?:\[%{POSINT:pid}\])?)grok"},
    {"SYSLOGHOST", R"grok(%{IPORHOST})grok"},
    {"SYSLOGFACILITY", R"grok(<%{NONNEGINT:facility}.%{NONNEGINT:priority}>)grok"},
    {"HTTPDATE", R"grok(%{MONTHDAY}/%{MONTH}/%{YEAR}:%{TIME} %{INT})grok"},
    {"QS", R"grok(%{QUOTEDSTRING})grok"},
    {"SYSLOGBASE",
     R"grok(%{SYSLOGTIMESTAMP:timestamp} (?:%{SYSLOGFACILITY} )?%{SYSLOGHOST:logsource} %{SYSLOGPROG}:)grok"},
    {"COMMONAPACHELOG",
     R"grok(%{IPORHOST:clientip} %{HTTPDUSER:ident} %{USER:auth} \[%{HTTPDATE:timestamp}\] "(?:%{WORD:verb} %{NOTSPACE:request}(?: HTTP/%{NUMBER:httpversion})?|%{DATA:rawrequest})" %{NUMBER:response} (?:%{NUMBER:bytes}|-))grok"},
    {"COMBINEDAPACHELOG", R"grok(%{COMMONAPACHELOG} %{QS:referrer} %{QS:agent})grok"},
    {"HTTPD20_ERRORLOG",
     R"grok(\[%{HTTPDERROR_DATE:timestamp}\] \[%{LOGLEVEL:loglevel}\] (?:\[client %{IPORHOST:clientip}\] ){0,1}%{GREEDYDATA:errormsg})grok"},
    {"HTTPD24_ERRORLOG", R"grok(\[%{HTTPDERROR_DATE:timestamp}\] \[%{WORD:module}:%{LOGLEVEL:loglevel}\] \[pid %{POSINT:pid}:tid %{NUMBER:tid}\]( \(%{POSINT:proxy_errorcode}\)%{DATA:proxy_errormessage}:)?( \[client %{IPORHOST:client}:%{POSINT:clientport}\])? %{DATA:errorcode}: %{GREEDYDATA:message})grok"},
    {"HTTPD_ERRORLOG", R"grok(%{HTTPD20_ERRORLOG}|%{HTTPD24_ERRORLOG})grok"},
    {"LOGLEVEL",
     R"grok(([Aa]lert|ALERT|[Tt]race|TRACE|[Dd]ebug|DEBUG|[Nn]otice|NOTICE|[Ii]nfo|INFO|[Ww]arn?(?:ing)?|WARN?(?:ING)?|[Ee]rr?(?:or)?|ERR?(?:OR)?|[Cc]rit?(?:ical)?|CRIT?(?:ICAL)?|[Ff]atal|FATAL|[Ss]evere|SEVERE|EMERG(?:ENCY)?|[Ee]merg(?:ency)?))grok"},
};

// The bytes a reference name may have. A colon is not one of them, so the name in %{POSINT:port}
// ends before its brace and the form is passed over.
bool IsWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The names of the %{NAME} references of `raw`, left to right.
std::vector<std::string> References(std::string_view raw) {
  std::vector<std::string> out;
  // Written as i + 1 < size, because size - 1 would wrap around for an empty text; it also keeps
  // raw[i + 1] inside the text.
  for (size_t i = 0; i + 1 < raw.size(); ++i) {
    if (raw[i] != '%' || raw[i + 1] != '{') continue;
    size_t j = i + 2;
    while (j < raw.size() && IsWordByte(raw[j])) ++j;
    // A reference needs at least one name byte and a closing brace right after the name.
    // "%{HOUR}:%{MINUTE}" gives HOUR and MINUTE, while "%{}" or an unclosed "%{HOUR" gives
    // nothing. A name that occurs twice is listed twice.
    if (j > i + 2 && j < raw.size() && raw[j] == '}') {
      out.emplace_back(raw.substr(i + 2, j - i - 2));
      // Stops on the closing brace; the loop's own step then moves past it.
      i = j;
    }
  }
  return out;
}

// Replaces each occurrence of `from` in place, left to right. `from` must not be empty, since an
// empty text is found at every position and the loop would not end; the caller passes at least the
// reference's own marks.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so that text is not searched again. Otherwise a `to` that
    // contained `from` would be expanded forever.
    pos += to.size();
  }
}

}  // namespace

// The span views a constant table of string literals, so it stays valid for the whole run of the
// program.
std::span<const GrokRow> GrokLibrary() { return kLibrary; }

// Depth is 0 for a pattern without references, else one more than its deepest reference. MONTHNUM
// is 0, DATE_US 1, DATE 2, and DATESTAMP, which refers to DATE (2) and TIME (1), is 3. While a
// pattern is being walked its Depth holds -2, so meeting -2 again means that the walk has come
// back to a pattern it is still inside.
Result<int> Builder::DepthOf(const std::string& name) {
  auto it = patterns_.find(name);
  if (it == patterns_.end()) return Errorf("non exitent pattern %v", name);
  Pattern& p = it->second;
  if (p.Depth == -2) return Errorf("cycle in pattern %v", name);
  p.Depth = -2;
  int depth = 0;
  if (auto refs = graph_.find(name); refs != graph_.end()) {
    for (const auto& child : refs->second) {
      auto d = DepthOf(child);
      if (!d) {
        // Takes the in-progress mark back on the way out, so that a failed walk does not leave
        // patterns looking like part of a cycle.
        p.Depth = -1;
        return d;
      }
      depth = std::max(depth, *d + 1);
    }
  }
  // Overwrites the mark, so a pattern reached by two branches is no cycle: DATE comes to MONTHNUM
  // through DATE_US and again through DATE_EU.
  p.Depth = depth;
  return depth;
}

Result<std::unique_ptr<Builder>> NewBuilderFrom(std::span<const GrokRow> library) {
  std::unique_ptr<Builder> b(new Builder());
  for (const auto& [name, raw] : library) {
    // Assignment through the map's index means that of two rows with the same name the later one
    // counts. Depth starts at -1, not yet worked out.
    b->patterns_[std::string(name)] =
        Builder::Pattern{std::string(name), std::string(raw), {}, {}, -1};
  }
  for (const auto& [name, p] : b->patterns_) {
    auto refs = References(p.Raw);
    // Only patterns with references get an entry. DepthOf and the filling below both take a
    // missing entry to mean that there is nothing to resolve.
    if (!refs.empty()) b->graph_[name] = std::move(refs);
  }
  int max_depth = 0;
  // Starting from each pattern with references checks every referred name, including those nested
  // deeper. The walk changes depths in patterns_ but leaves graph_ alone, so iterating over graph_
  // here is sound.
  for (const auto& [name, refs] : b->graph_) {
    auto d = b->DepthOf(name);
    if (!d) {
      return Errorf("Unable to load patterns %v",
                    Errorf("failed to get builder depth, err: %v", d.error()));
    }
    max_depth = std::max(max_depth, *d);
  }
  for (auto& [name, p] : b->patterns_) {
    // A pattern that neither refers to others nor is referred to was not reached by the walk. It
    // belongs to level 0, and a negative depth would be a bad index below.
    if (p.Depth < 0) p.Depth = 0;
  }
  // One level for each depth from 0 to the deepest. In kLibrary that is URI with 4, by way of
  // URIHOST 3, IPORHOST 2, IP 1 and IPV4 0, which makes five levels. An empty library still has
  // one, empty, level.
  b->levels_.assign(static_cast<size_t>(max_depth) + 1, {});
  for (const auto& [name, p] : b->patterns_) {
    b->levels_[static_cast<size_t>(p.Depth)].push_back(name);
  }
  // References always point to a lower level, so each replacement text is complete.
  for (const auto& level : b->levels_) {
    for (const auto& name : level) {
      Builder::Pattern& p = b->patterns_.find(name)->second;
      // Level 0 ends here with its text unchanged. Such patterns are not compiled during building,
      // so an error in one shows when a pattern referring to it is compiled or when it is asked
      // for itself.
      p.Flat = p.Raw;
      auto refs = b->graph_.find(name);
      if (refs == b->graph_.end()) continue;
      for (const auto& child : refs->second) {
        // One call fills in all occurrences of the child, so a repeated name finds nothing left to
        // replace. The child's text goes in as it stands with no group around it: a row whose
        // alternatives must hold together inside a larger text brings its own (?:...), as IP does.
        ReplaceAll(p.Flat, "%{" + child + "}", b->patterns_.find(child)->second.Flat);
        // Compiled after each reference, not just at the end. References still waiting their turn
        // stand as plain characters in the text until then, and the expression kept from the last
        // round is that of the complete text.
        auto re = Regex::Compile(p.Flat);
        if (!re) {
          return Errorf("Unable to load patterns %v",
                        Errorf("failed to compile regex %s, err: %v", p.Flat, re.error()));
        }
        p.Compiled = *re;
      }
    }
  }
  return b;
}

Result<std::unique_ptr<Builder>> NewBuilder() { return NewBuilderFrom(kLibrary); }

// The pointer leads into the builder's own map and must not outlive the builder.
const std::string* Builder::Flat(std::string_view name) const {
  auto it = patterns_.find(name);
  return it == patterns_.end() ? nullptr : &it->second.Flat;
}

int Builder::Depth(std::string_view name) const {
  auto it = patterns_.find(name);
  return it == patterns_.end() ? -1 : it->second.Depth;
}

// The map's transparent comparison lets a string_view be looked up without making a string. For a
// pattern without references this may be the first time its text is compiled alone, so the call
// can fail even though building succeeded.
Result<std::shared_ptr<const Regex>> Builder::GetRegex(std::string_view name) const {
  auto it = patterns_.find(name);
  if (it == patterns_.end()) {
    return Errorf("pattern name %s is undefined in loaded grok patterns", name);
  }
  auto re = Regex::Compile(it->second.Flat);
  if (!re) return Errorf("failed to compile regex %s, err: %v", name, re.error());
  return *re;
}

// The added groups do not capture, but groups inside the patterns still do and are numbered across
// the whole text: for YEAR and BASE16NUM, group 1 is YEAR's and group 2 is BASE16NUM's. The first
// unknown name ends the call.
Result<std::shared_ptr<const Regex>> Builder::GetCombinedRegex(
    const std::vector<std::string>& names) const {
  // Checked before any lookup, so a single unknown name gets this error and not the one about
  // undefined patterns.
  if (names.size() < 2) return Error("at least 2 patterns required to combine");
  std::string text = "(?:";
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = patterns_.find(names[i]);
    if (it == patterns_.end()) {
      return Errorf("pattern name %s is undefined in loaded grok patterns", names[i]);
    }
    if (i) text += '|';
    text += "(?:";
    text += it->second.Flat;
    text += ')';
  }
  text += ')';
  // A compile error is passed on as it is, without naming a pattern, since the text belongs to
  // several.
  return Regex::Compile(text);
}

}  // namespace fq::text::patterns
