// Log levels and their names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace fq::runtime {

enum class Level : int8_t {
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kPanic = 4,  // has no name: it can be neither chosen by name nor named in the self-log
  kFatal = 5,
};

// The name table ("debug", "info", "warn", "error", "fatal"); exact, case-sensitive lookup.
std::optional<Level> LevelFromName(std::string_view name);
// The reverse table; nothing for the panic level.
std::optional<std::string_view> LevelName(Level level);
// The level as written in a line: "DEBUG" ... "FATAL".
std::string_view OutputLevelName(Level level);

}  // namespace fq::runtime
