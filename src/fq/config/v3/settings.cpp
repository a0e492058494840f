// Getters of the graph settings section, with their defaults and environment fall-backs.
#include <cstdlib>
#include <optional>
#include <string>

#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/config/size.h"
#include "fq/config/v3/config.h"
#include "fq/config/v3/validation.h"
#include "fq/config/value_rules.h"
#include "fq/runtime/env.h"
#include "fq/runtime/logger.h"

namespace fq::config::v3 {
namespace {

constexpr int64_t kMiB = 1024 * 1024;

// Unset and empty both come back as an empty text, so callers have one test for either. The null
// check is needed because building a std::string from a null pointer is undefined.
std::string ProcessEnv(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// A period from the environment: the text, the messages by outcome, and the default. A zero or
// negative period would stop the loop it paces, so it counts as unusable.
struct PeriodVar {
  // The getters fill this struct by position. Several members have the same type, so swapping two
  // texts would still compile and would log the wrong message.
  const char* name;
  std::string text;
  Duration def;
  std::string_view info;  // one argument: the text, or the parsed duration
  // True passes the parsed duration to the info message, false the text as it was set.
  bool info_takes_duration;
  std::string_view invalid;       // the text and the parse error
  std::string_view not_positive;  // the text
};

// A period shorter than `min` is unusable too, and logged with `too_short` (the text and `min`).
struct PeriodMin {
  Duration min;
  std::string_view too_short;
};

// An empty text gives the default without a log line. A text that does not parse, is not positive
// or is too short gives the default with a warning, so a bad variable never stops the agent here.
// Only an accepted value is logged as info.
Duration ReadPeriod(const PeriodVar& v, const PeriodMin& least = {}) {
  if (v.text.empty()) return v.def;
  auto d = ParseDuration(v.text);
  if (!d) {
    runtime::log::Warn(v.invalid, v.text, d.error());
    return v.def;
  }
  if (d->count() <= 0) {
    runtime::log::Warn(v.not_positive, v.text);
    return v.def;
  }
  // When no minimum is passed, min is zero, and a duration that got past the check above cannot be
  // below that.
  if (*d < least.min) {
    runtime::log::Warn(least.too_short, v.text, least.min);
    return v.def;
  }
  if (v.info_takes_duration) {
    runtime::log::Info(v.info, *d);
  } else {
    runtime::log::Info(v.info, v.text);
  }
  return *d;
}

// The cap is both the upper limit and the default. With a cap of 1000, a parsed 1000 is kept,
// while 1001 gives a warning and 1000 comes back.
Size ReadCappedSize(const char* name, int64_t cap, std::string_view info, std::string_view invalid,
                    std::string_view too_large) {
  std::string text = ProcessEnv(name);
  if (text.empty()) return Size(cap);
  auto n = ParseBinarySize(text);
  if (!n) {
    runtime::log::Warn(invalid, text, n.error());
    return Size(cap);
  }
  if (*n > cap) {
    runtime::log::Warn(too_large, text);
    return Size(cap);
  }
  runtime::log::Info(info, text);
  return Size(*n);
}

}  // namespace

std::string FQSetting::TagString() const {
  // The environment wins over the configured tag, and the fixed name is used only when both are
  // empty.
  if (std::string o = ProcessEnv("FQ_TAG_OVERRIDE"); !o.empty()) return o;
  if (!Tag.empty()) return Tag;
  return "Brim";
}

// The default replaces an absent setting only: a configured 0 comes back as 0. The same holds for
// the two multiline getters below.
Size FQSetting::GetMaxIncompleteLineBufferSize() const {
  return MaxIncompleteLineBufferSize.value_or(Size(10000));
}

int64_t FQSetting::GetMultilineSize() const { return MultilineMaxSize.value_or(250); }

Size FQSetting::GetMultilineByteSize() const { return MultilineMaxByteSize.value_or(Size(10000)); }

std::optional<PersistingCursorSettings> FQSetting::GetPersistingCursorSettings() const {
  // Without the section the result is empty, and no defaults are made up. With it, each field that
  // was left out gets its own default, so a caller sees complete settings or none.
  if (!PersistingCursorSettings) return std::nullopt;
  const auto& p = *PersistingCursorSettings;
  // The qualified name is needed because, inside this method, the plain name means the member and
  // not the type.
  return v3::PersistingCursorSettings{
      p.Path.value_or(std::string(kDefaultCursorPath)),
      p.FileName.value_or(std::string(kDefaultCursorFileName)),
      p.FlushInterval.value_or(kDefaultCursorFlushInterval),
  };
}

// This getter and the four after it fall back only when the value is absent, so an explicit 0 or
// false in the settings is kept.
double FQSetting::GetAnomalyTolerance() const {
  return AnomalySettings.AnomalyTolerance.value_or(config::kDefaultAnomalyTolerance);
}

Duration FQSetting::GetAnomalyConfidencePeriod() const {
  return AnomalySettings.AnomalyConfidencePeriod.value_or(config::kDefaultAnomalyConfidencePeriod);
}

bool FQSetting::GetSkipEmptyIntervals() const {
  return AnomalySettings.SkipEmptyIntervals.value_or(config::kDefaultSkipEmptyIntervals);
}

double FQSetting::GetAnomalyCoefficient() const {
  return AnomalySettings.AnomalyCoefficient.value_or(config::kDefaultAnomalyCoefficient);
}

bool FQSetting::GetOnlyReportNonZero() const {
  return AnomalySettings.OnlyReportNonZero.value_or(config::kDefaultOnlyReportNonZero);
}

// The return type is the type of that name, while in the body the same name is the member. An
// empty schema means "fq".
ItemSchema FQSetting::GetItemSchema() const { return ItemSchema.empty() ? "fq" : ItemSchema; }

// Taken from the environment alone, with no setting consulted. The variable is read afresh on each
// call, so each call also logs again.
int64_t FQSetting::GetMaxFilePerGlobPath() const {
  constexpr int64_t kDefault = 100;
  std::string text = runtime::env::Get("FQ_MAX_FILES_PER_GLOB_PATH");
  if (text.empty()) return kDefault;
  auto n = number::Atoi(text);
  if (!n) {
    runtime::log::Warn(
        "FQ_MAX_FILES_PER_GLOB_PATH=%q is invalid due to err: %v. Default value will be used: 100",
        text, n.error());
    return kDefault;
  }
  // Zero is refused along with the negatives, so "0" gives 100 and does not mean no limit.
  if (*n <= 0) {
    runtime::log::Warn(
        "FQ_MAX_FILES_PER_GLOB_PATH=%q cannot be negative, default value will be used: 100", text);
    return kDefault;
  }
  runtime::log::Info("maxFilePerGlobPath set to %d by FQ_MAX_FILES_PER_GLOB_PATH", *n);
  return *n;
}

// No setting is consulted here; the variable or the default of one hour decides.
Duration FQSetting::GetForgetFileAFter() const {
  return ReadPeriod({
      "FQ_FORGET_FILE_AFTER",
      runtime::env::Get("FQ_FORGET_FILE_AFTER"),
      std::chrono::hours(1),
      "forgetFileAfter is set to %s by FQ_FORGET_FILE_AFTER",
      false,
      "FQ_FORGET_FILE_AFTER=%s is invalid due to err: %v. Default interval will be used: 1h",
      "FQ_FORGET_FILE_AFTER=%s must be positive. Default interval will be used: 1h",
  });
}

Duration FQSetting::GetSourceDiscoveryInterval() const {
  // A configured interval is returned as it is; its minimum is enforced by ValidateSettings. The
  // variable has not been through that check, so the same minimum is passed to ReadPeriod below.
  if (SourceDiscoveryInterval) return *SourceDiscoveryInterval;
  return ReadPeriod(
      {
          "FQ_SOURCE_DISCOVERY_INTERVAL",
          runtime::env::Get("FQ_SOURCE_DISCOVERY_INTERVAL"),
          kDefaultSourceDiscoveryInterval,
          "Agent will use custom source discovery interval %v as specified by "
          "FQ_SOURCE_DISCOVERY_INTERVAL env var",
          true,
          "FQ_SOURCE_DISCOVERY_INTERVAL=%q is invalid due to err: %v. Default interval will be "
          "used: 5s",
          "FQ_SOURCE_DISCOVERY_INTERVAL=%q must be positive. Default interval will be used: 5s",
      },
      {Duration(kMinSourceDiscoveryInterval),
       "FQ_SOURCE_DISCOVERY_INTERVAL=%q is shorter than %v. Default interval will be used: 5s"});
}

Duration FQSetting::GetArchiveFlushInterval() const {
  // The setting wins over the variable, which is then not read at all. ValidateSettings is what
  // refuses a setting of zero or less.
  if (ArchiveFlushInterval) return *ArchiveFlushInterval;
  return ReadPeriod({
      "FQ_ARCHIVE_FLUSH_INTERVAL",
      ProcessEnv("FQ_ARCHIVE_FLUSH_INTERVAL"),
      kDefaultArchiveFlushInterval,
      "archiveFlushInterval is set to %s by FQ_ARCHIVE_FLUSH_INTERVAL",
      false,
      "FQ_ARCHIVE_FLUSH_INTERVAL=%s is invalid due to err: %v. Default interval will be used: 30m",
      "FQ_ARCHIVE_FLUSH_INTERVAL=%s must be positive. Default interval will be used: 30m",
  });
}

Size FQSetting::GetArchiveMaxByteLimit() const {
  // A configured limit is returned as it stands. The cap in ReadCappedSize applies to the variable
  // only.
  if (ArchiveMaxByteLimit) return *ArchiveMaxByteLimit;
  return ReadCappedSize(
      "FQ_ARCHIVE_MAX_BYTE_LIMIT", kDefaultArchiveMaxByteLimit,
      "archiveMaxByteLimit is set to %s by FQ_ARCHIVE_MAX_BYTE_LIMIT",
      "FQ_ARCHIVE_MAX_BYTE_LIMIT=%s is invalid due to err: %v. Default size will be used: 16MiB",
      "FQ_ARCHIVE_MAX_BYTE_LIMIT=%s > 16Mib. Default size will be used: 16MiB");
}

Duration FQSetting::GetItemBufferFlushInterval() const {
  // The same order as for the archive interval: the setting, then the variable, then the default.
  if (ItemBufferFlushInterval) return *ItemBufferFlushInterval;
  return ReadPeriod({
      "FQ_LOG_BUFFER_FLUSH_INTERVAL",
      ProcessEnv("FQ_LOG_BUFFER_FLUSH_INTERVAL"),
      kDefaultItemBufferFlushInterval,
      "itemBufferFlushInterval is set to %s by FQ_LOG_BUFFER_FLUSH_INTERVAL",
      false,
      "FQ_LOG_BUFFER_FLUSH_INTERVAL=%s is invalid due to err: %v. Default interval will be used: "
      "5s",
      "FQ_LOG_BUFFER_FLUSH_INTERVAL=%s must be positive. Default interval will be used: 5s",
  });
}

Size FQSetting::GetItemBufferMaxByteLimit() const {
  // Falls back like the archive limit, with its own smaller cap.
  if (ItemBufferMaxByteLimit) return *ItemBufferMaxByteLimit;
  return ReadCappedSize("FQ_LOG_BUFFER_SIZE", kDefaultItemBufferMaxByteLimit,
                        "itemBufferMaxByteLimit is set to %s by FQ_LOG_BUFFER_SIZE",
                        "FQ_LOG_BUFFER_SIZE=%s is invalid due to err: %v. Default size will be "
                        "used: 1MiB",
                        "FQ_LOG_BUFFER_SIZE=%s > 1MiB. Default size will be used: 1MiB");
}

}  // namespace fq::config::v3
