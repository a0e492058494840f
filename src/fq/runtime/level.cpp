/*
 * Converts log levels to and from text. Lower-case names are for choosing a level and upper-case
 * ones for written lines; panic has only the latter.
 */
#include "fq/runtime/level.h"

namespace fq::runtime {

std::optional<Level> LevelFromName(std::string_view name) {
  if (name == "debug") return Level::kDebug;
  if (name == "info") return Level::kInfo;
  if (name == "warn") return Level::kWarn;
  if (name == "error") return Level::kError;
  if (name == "fatal") return Level::kFatal;
  return std::nullopt;
}

std::optional<std::string_view> LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    // Listed without a name instead of using a default, so a compiler can warn when a new level is
    // not handled.
    case Level::kPanic:
      break;
  }
  return std::nullopt;
}

std::string_view OutputLevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
    case Level::kPanic:
      return "PANIC";
    case Level::kFatal:
      return "FATAL";
  }
  // Reached only for a value that is none of the enumerators.
  return "INFO";
}

}  // namespace fq::runtime
