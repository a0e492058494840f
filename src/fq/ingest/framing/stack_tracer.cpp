/*
 * Follows stack traces with a state machine: a rule leads from one state to another when its
 * regular expression matches the line, and state 0 lies outside any trace. The rule texts are
 * compiled once into a static table, and each detector gets pointers into it plus a state of its
 * own. Update gives a line to Transition, at most twice, and derives the verdict from the first
 * try's success and the state reached, so lines must come in their order.
 */
#include "fq/ingest/framing/stack_tracer.h"

#include <map>
#include <memory>
#include <string>

#include "fq/base/regex.h"

namespace fq::ingest::framing {

namespace {

// The tables share one numbering: beyond the common start 0 each language has its own states (Java
// 1 to 3, Python 4 and 5, Dart 11 to 19), so sets can be merged without mixing. A state indexes
// arrays and must stay below StackTracer::kStates.
struct RuleText {
  StackState from;
  const char* pattern;
  StackState to;
};

constexpr const char* kJavaStart = R"((?:Exception|Error|Throwable|V8 errors stack trace)[:]?)";
constexpr const char* kJavaAt = R"(^[\t ]+(?:eval )?at )";
constexpr const char* kJavaInner = R"(^[\t ]+--- End of inner exception stack trace ---$)";
constexpr const char* kJavaPrevious =
    R"(^--- End of stack trace from previous location where exception was thrown ---$)";
constexpr const char* kJavaCaused = R"(^[\t ]*(?:Caused by|Suppressed):)";
constexpr const char* kJavaMore = R"(^[\t ]*... \d+ (?:more|common frames omitted))";

const std::vector<RuleText> kJava = {
    {0, kJavaStart, 2},  {1, kJavaStart, 2},    {2, R"(^[\t ]*nested exception is:[\t ]*)", 1},
    {2, kJavaAt, 3},     {3, kJavaAt, 3},       {2, kJavaInner, 3},
    {3, kJavaInner, 3},  {2, kJavaPrevious, 3}, {3, kJavaPrevious, 3},
    {2, kJavaCaused, 2}, {3, kJavaCaused, 2},   {2, kJavaMore, 3},
    {3, kJavaMore, 3},
};

// A File line leads to 5, and the code line under it back to 4. An error line such as "ValueError:
// bad" then leads to 0, which closes the trace with that line still part of it.
const std::vector<RuleText> kPython = {
    {0, R"(^Traceback \(most recent call last\):$)", 4},
    {4, R"(^[\t ]+File )", 5},
    {5, R"([^\t ])", 4},
    {4, R"(^(?:[^\s.():]+\.)*[^\s.():]+:)", 0},
};

const std::vector<RuleText> kPhp = {
    {0,
     R"((?:PHP (?:Notice|Parse error|Fatal error|Warning):)|(?:exception '[^']+' with message '))",
     6},
    {6, R"(^(?:Stack trace:))", 7},
    {7, R"(^#\d)", 7},
    {7, R"(^\s+thrown in )", 0},
};

// A call such as "main.main()" leads to 9, which takes only a line starting with white space and
// returns to 8. An empty line matches no rule of either state and ends the trace.
const std::vector<RuleText> kGo = {
    {0, R"(\bpanic: )", 8},
    {0, R"(http: panic serving)", 8},
    {8, R"(^\[signal )", 8},
    {8, R"(^goroutine \d+ \[[^\]]+\]:$)", 8},
    {8, R"(^(?:[^\s.:]+\.)*[^\s.():]+\(|^created by )", 9},
    {9, R"(^\s)", 8},
};

const std::vector<RuleText> kRuby = {
    {0, R"(Error \(.*\):$)", 10},
    {10, R"(^[\t ]+.*?\.rb:\d+:in `)", 10},
};

constexpr const char* kDartFrame = R"(^#\d+\s+.+?\(.+?\)$)";

// Order matters in states 13 and 15: the frame rule stands before the one that takes nearly any
// line, otherwise a frame there would never lead to 12.
const std::vector<RuleText> kDart = {
    {0, R"(^Unhandled exception:$)", 11},
    {11, R"(^Instance of)", 12},
    {11, R"(^Exception)", 12},
    {11, R"(^Bad state)", 12},
    {11, R"(^IntegerDivisionByZeroException)", 12},
    {11, R"(^Invalid argument)", 12},
    {11, R"(^RangeError)", 12},
    {11, R"(^Assertion failed)", 12},
    {11, R"(^Cannot instantiate)", 12},
    {11, R"(^Reading static variable)", 12},
    {11, R"(^UnimplementedError)", 12},
    {11, R"(^Unsupported operation)", 12},
    {11, R"(^Concurrent modification)", 12},
    {11, R"(^Out of Memory)", 12},
    {11, R"(^Stack Overflow)", 12},
    {11, R"(^'.+?':.+?$)", 13},
    {13, kDartFrame, 12},
    {13, R"(^.+?$)", 14},
    {14, R"(^.*?\^.*?$)", 12},
    {11, R"(^FormatException)", 15},
    {15, kDartFrame, 12},
    {15, R"(^.)", 16},
    {16, R"(^.*?\^)", 12},
    {11, R"(^NoSuchMethodError:)", 17},
    {17, R"(^Receiver:)", 18},
    {18, R"(^Tried calling:)", 19},
    {19, R"(^Found:)", 12},
    {19, kDartFrame, 12},
    {12, kDartFrame, 12},
    {12, R"(^<asynchronous suspension>$)", 12},
};

struct CompiledRule {
  StackState from;
  StackState to;
  std::shared_ptr<const fq::Regex> pattern;
};
struct RuleSet {
  std::vector<CompiledRule> rules;
  // Per state, all the patterns that leave it as one alternation: most lines leave no state,
  // and one pass over the line tells so.
  std::array<std::shared_ptr<const fq::Regex>, StackTracer::kStates> any;
};

RuleSet Compile(std::initializer_list<const std::vector<RuleText>*> sets) {
  RuleSet out;
  std::array<std::string, StackTracer::kStates> any;
  for (const auto* set : sets) {
    for (const RuleText& r : *set) {
      out.rules.push_back({r.from, r.to, fq::Regex::MustCompile(r.pattern)});
      std::string& alternation = any[static_cast<size_t>(r.from)];
      if (!alternation.empty()) alternation += '|';
      alternation += "(?:";
      alternation += r.pattern;
      alternation += ')';
    }
  }
  for (size_t state = 0; state < any.size(); ++state) {
    if (!any[state].empty()) out.any[state] = fq::Regex::MustCompile(any[state]);
  }
  return out;
}

// Built on first use, read-only afterwards.
struct RuleTable {
  // Points at the sets below in this same object, so a copied or moved table would still refer to
  // the old one.
  std::map<std::string, const RuleSet*, std::less<>> by_key;
  RuleSet java = Compile({&kJava}), python = Compile({&kPython}), php = Compile({&kPhp}),
          go = Compile({&kGo}), ruby = Compile({&kRuby}), dart = Compile({&kDart});
  // The order decides when several rules match: "NoMethodError (undefined method):" fits both the
  // Ruby start and kJavaStart, and goes to state 10 because the Ruby rules come before the Java
  // ones.
  RuleSet all = Compile({&kPhp, &kRuby, &kJava, &kPython, &kGo, &kDart});

  RuleTable() {
    for (const char* k : {"java", "javascript", "js", "csharp"}) by_key[k] = &java;
    for (const char* k : {"py", "python"}) by_key[k] = &python;
    by_key["php"] = &php;
    by_key["go"] = &go;
    for (const char* k : {"rb", "ruby"}) by_key[k] = &ruby;
    by_key["dart"] = &dart;
  }
};

const RuleTable& Rules() {
  static const RuleTable table;
  return table;
}

}  // namespace

StackTracer GetStackTracer(runtime::Logger& logger, std::string_view language) {
  const RuleTable& table = Rules();
  const RuleSet* set = &table.all;
  if (language != "ALL") {
    if (auto it = table.by_key.find(language); it != table.by_key.end()) {
      set = it->second;
    } else {
      logger.Error("No stacktracer exist for given language, fallback to default ALL");
    }
  }
  StackTracer tracer;
  for (const CompiledRule& r : set->rules) {
    tracer.rules_[static_cast<size_t>(r.from)].push_back({r.to, r.pattern.get()});
  }
  for (size_t state = 0; state < set->any.size(); ++state)
    tracer.any_[state] = set->any[state].get();
  return tracer;
}

// The combined pattern only tells that some rule matches; the loop then finds the first such rule
// and takes its target. A null combined pattern means that the state has no rules in this set. A
// miss resets the machine to 0.
bool StackTracer::Transition(std::string_view line) {
  const fq::Regex* any = any_[static_cast<size_t>(state_)];
  if (any == nullptr || !any->Match(line)) {
    state_ = 0;
    return false;
  }
  for (const Target& t : rules_[static_cast<size_t>(state_)]) {
    if (t.pattern->Match(line)) {
      state_ = t.to;
      return true;
    }
  }
  state_ = 0;
  return false;
}

// In state 3 of the Java rules, "done" fails both tries and is LineOutsideTrace, while
// "java.lang.Error: x" fails from 3 but then matches from 0, which gives LineOpensTrace. Met in
// state 0, that same line matches at the first try and is LineInTrace, so a caller cannot wait for
// LineOpensTrace to see a trace begin.
LineState StackTracer::Update(std::string_view line) {
  const StackState from = state_;
  bool before = Transition(line);
  // The machine is back in the start state: a line that ended a trace may begin the next one.
  // From the start state itself the second try would test the same rules again.
  if (!before && from != 0) Transition(line);
  const bool after = state_ != 0;
  if (before && after) return LineState::LineInTrace;
  if (before) return LineState::LineClosesTrace;
  if (after) return LineState::LineOpensTrace;
  return LineState::LineOutsideTrace;
}

}  // namespace fq::ingest::framing
