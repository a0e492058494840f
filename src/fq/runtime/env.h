// The table of environment settings, read once at process start. Components ask it by name and
// apply their own defaults; it knows nothing about types.
#pragma once

#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace fq::runtime {

// The names the table holds. Names outside this list read as "" even when the process
// environment has them.
std::span<const std::string_view> VarNames();

class Vars {
 public:
  // An empty table (every listed name reads as "").
  Vars();
  // Reads every listed name from the process environment now.
  static Vars FromEnvironment();

  Vars(const Vars& other);
  Vars& operator=(const Vars& other);

  // The entry's value, or "" when the table has no such entry.
  std::string Get(std::string_view name) const;
  // True only for the exact value "1".
  bool IsEnabled(std::string_view name) const;
  // Stores the value, adding the entry when new.
  void Set(std::string_view name, std::string_view value);
  // Visits every entry; the order is unspecified.
  void ForEach(
      const std::function<void(std::string_view name, std::string_view value)>& visit) const;
  std::size_t size() const;

 private:
  // Set is meant for start-up only, but a late writer must not corrupt a concurrent reader.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> entries_;
};

namespace env {

// The process-wide table, filled from the environment before anything else is built.
Vars& ProcessVars();

inline std::string Get(std::string_view name) { return ProcessVars().Get(name); }
inline bool IsEnabled(std::string_view name) { return ProcessVars().IsEnabled(name); }
inline void Set(std::string_view name, std::string_view value) { ProcessVars().Set(name, value); }

// The process environment's value of `name` as it is now (not through the table), or none when
// the variable is unset.
std::optional<std::string> Lookup(const char* name);

// For a setting outside the table, which its users read straight from the process environment:
// the value a table holds under `name` when one was set there (an environment file, a test),
// else the process environment's as it is now, "" when unset.
std::string TableOrProcess(const Vars& vars, const char* name);

}  // namespace env
}  // namespace fq::runtime
