/*
 * Maps the agent settings section to its document keys and supplies effective values through
 * getters. Optional members tell an absent key from an explicit zero or false, and a getter
 * chooses at call time. Where a variable can stand in for a setting, the order is setting,
 * environment variable, built-in default; TagString instead lets the variable win, and
 * GetAttributes merges both sources. Getters store nothing, so each call reads the environment
 * anew and may log again. ValidateFQSettings works apart from them and appends unusable or
 * contradictory settings to the caller's multierr list.
 */
#include "fq/config/v2/settings.h"

#include "fq/base/format.h"
#include "fq/base/number_text.h"
#include "fq/config/size.h"
#include "fq/config/v2/describe.h"
#include "fq/config/v2/messages.h"
#include "fq/config/v2/tables.h"
#include "fq/config/value_rules.h"
#include "fq/runtime/key_value_pairs.h"
#include "fq/runtime/logger.h"

namespace fq::config::v2 {

// ---- descriptors ----------------------------------------------------------------------------

const codec::Record<Attributes>& DescribeRecord(const Attributes*) {
  using R = Attributes;
  // GetAttributes writes these three keys as literals of its own, so renaming one here does not
  // rename it in the map built there.
  static const auto r = codec::Record<R>("Attributes")
                            .Field(FQ_F("environment", Environment))
                            .Field(FQ_F("app", App))
                            .Field(FQ_F("region", Region))
                            .Done();
  return r;
}

const codec::Record<DataPreferences>& DescribeRecord(const DataPreferences*) {
  using R = DataPreferences;
  static const auto r = codec::Record<R>("DataPreferences")
                            .Field(FQ_F("metrics", Metrics))
                            .Field(FQ_F("fqac", FQAC))
                            .Field(FQ_F("alert", Alert))
                            .Field(FQ_F("event", Event))
                            .Field(FQ_F("health", Health))
                            .Field(FQ_F("cluster_pattern", ClusterPattern))
                            .Field(FQ_F("cluster_sample", ClusterSample))
                            .Field(FQ_F("log", Log))
                            .Field(FQ_F("heartbeat", Heartbeat))
                            .Field(FQ_F("archive", Archive))
                            .Field(FQ_F("agent_self_log", AgentSelfLog))
                            .Done();
  return r;
}

const codec::Record<SupervisedLearning>& DescribeRecord(const SupervisedLearning*) {
  using R = SupervisedLearning;
  // once_every is kept as text, so a malformed duration in it comes to light only when GetDuration
  // parses it, whereas reporting_frequency is already a Duration.
  static const auto r = codec::Record<R>("SupervisedLearning")
                            .Field(FQ_F("enabled", Enabled))
                            .Field(FQ_F("sample_msg_count", SampleMsgCount))
                            .Field(FQ_F("reporting_frequency", ReportingFrequency))
                            .Field(FQ_F("once_every", OnceEvery))
                            .Field(FQ_F("disable_compression", DisableCompression))
                            .Done();
  return r;
}

const codec::Record<FQResourceLimits>& DescribeRecord(const FQResourceLimits*) {
  using R = FQResourceLimits;
  // The capitals at the end of memory_utilization_limit_inMB belong to the document key, unlike
  // the lower-case keys around it.
  static const auto r =
      codec::Record<R>("FQResourceLimits")
          .Field(FQ_F("cpu_utilization_limit", CPUUtilizationLimit))
          .Field(FQ_F("memory_utilization_limit_inMB", MemoryUtilizationLimitInMB))
          .Field(FQ_F("memory_utilization_limit_percent", MemoryUtilizationLimitPercent))
          .Field(FQ_F("persistent_storage_size_limit", PersistentStorageSizeLimit))
          .Done();
  return r;
}

const codec::Record<Buffer>& DescribeRecord(const Buffer*) {
  using R = Buffer;
  static const auto r =
      codec::Record<R>("Buffer").Field(FQ_F("path", Path), codec::kAlwaysWrite).Done();
  return r;
}

const codec::Record<Archive>& DescribeRecord(const Archive*) {
  using R = Archive;
  using codec::kAlwaysWrite;
  using codec::kSecret;
  // Flags of one field are combined with a bitwise or. The two AWS key fields carry kSecret
  // besides kAlwaysWrite, and credential_path carries neither.
  static const auto r = codec::Record<R>("Archive")
                            .Field(FQ_F("name", Name), kAlwaysWrite)
                            .Field(FQ_F("aws_key_id", AWSKeyID), kAlwaysWrite | kSecret)
                            .Field(FQ_F("aws_sec_key", AWSSecKey), kAlwaysWrite | kSecret)
                            .Field(FQ_F("credential_path", CredentialPath))
                            .Field(FQ_F("s3_bucket", S3Bucket), kAlwaysWrite)
                            .Field(FQ_F("s3_region", S3Region), kAlwaysWrite)
                            .Field(FQ_F("compress", Compress), kAlwaysWrite)
                            .Field(FQ_F("size", Size), kAlwaysWrite)
                            .Field(FQ_F("buffer", Buffer), kAlwaysWrite)
                            .Done();
  return r;
}

const codec::Record<FQSetting>& DescribeRecord(const FQSetting*) {
  using R = FQSetting;
  // The inlined AnomalySettings put anomaly_tolerance and its siblings on the same level as the
  // anomaly_capture keys. Some keys differ from their members: log fills Logs, resource_limits
  // fills ResourceLimit, metric_column_opts fills MetricColumnOptions and
  // router_per_source_buffer_size fills RouterPerSrcBufferSize.
  static const auto r =
      codec::Record<R>("FQSetting")
          .Field(FQ_F("tag", Tag))
          .Field(FQ_F("log", Logs))
          .Field(FQ_F("anomaly_capture_size", AnomalyCaptureSize))
          .Field(FQ_F("anomaly_capture_bytesize", AnomalyCaptureByteSize))
          .Field(FQ_F("anomaly_capture_duration", AnomalyCaptureDuration))
          .Field(FQ_F("anomaly_capture_centered", AnomalyCaptureCentered))
          .Field(FQ_F("multiline_max_size", MultilineMaxSize))
          .Field(FQ_F("multiline_max_bytesize", MultilineMaxByteSize))
          .Field(FQ_F("capture_flush_mode", CaptureFlushMode))
          .Field(FQ_F("capture_flush_custom", CaptureFlushCustom))
          .Field(FQ_F("soft_cpu_limit", SoftCPULimit))
          .Field(FQ_F("ephemeral", Ephemeral))
          .Field(FQ_F("attributes", Attributes))
          .Field(FQ_F("persisting_cursor_settings", PersistingCursorSettings))
          .Inline(FQ_I(AnomalySettings))
          .Field(FQ_F("max_file_per_glob_path", MaxFilePerGlobPath))
          .Field(FQ_F("forget_file_after", ForgetFileAfter))
          .Field(FQ_F("total_seek_capacity", TotalSeekCapacity))
          .Field(FQ_F("max_seek_size", MaxSeekSize))
          .Field(FQ_F("source_discovery_interval", SourceDiscoveryInterval))
          .Field(FQ_F("file_tailer_buffer_size", FileTailerBufferSize))
          .Field(FQ_F("router_per_source_buffer_size", RouterPerSrcBufferSize))
          .Field(FQ_F("archive_flush_interval", ArchiveFlushInterval))
          .Field(FQ_F("archive_flush_on_fqac", ArchiveFlushOnFQAC))
          .Field(FQ_F("archive_flush_on_metric_finding", ArchiveFlushOnMetricFinding))
          .Field(FQ_F("archive_max_byte_limit", ArchiveMaxByteLimit))
          .Field(FQ_F("source_detection_eviction_period", SourceDetectionEvictionPeriod))
          .Field(FQ_F("agent_stats_enabled", AgentStatsEnabled))
          .Field(FQ_F("internal_prom_stats_enabled", InternalPromStatsEnabled))
          .Field(FQ_F("rule_metrics_prom_stats_enabled", RuleMetricsPromStatsEnabled))
          .Field(FQ_F("max_incomplete_line_buffer_size", MaxIncompleteLineBufferSize))
          .Field(FQ_F("metric_column_opts", MetricColumnOptions))
          .Field(FQ_F("granular_incoming_metrics_enabled", GranularIncomingMetricsEnabled))
          .Field(FQ_F("data_preferences", DataPreferences))
          .Field(FQ_F("disable_printer", DisablePrinter))
          .Field(FQ_F("supervised_learning", SupervisedLearning))
          .Field(FQ_F("resource_limits", ResourceLimit))
          .Field(FQ_F("misc", Misc))
          .Field(FQ_F("grace_period", GracePeriod))
          .Field(FQ_F("archive", Archive))
          .Done();
  return r;
}

// ---- nested records -------------------------------------------------------------------------

int64_t Archive::ByteSize(const Environment& env) const {
  // An empty size means the default, while a size that does not parse gives -1. Callers have to
  // test for the negative value before using the result as a byte count.
  if (Size.empty()) return kDefaultArchiveByteSize;
  auto n = ParseDecimalSize(Size);
  if (!n) {
    env.Log().Error(msg::kBadSizeString, -1, n.error());
    return -1;
  }
  return *n;
}

Duration SupervisedLearning::GetDuration() const {
  // A once_every that parses to 10 minutes wins over a reporting_frequency of one hour. If it is
  // empty or does not parse, reporting_frequency is returned, in the second case without a log
  // line.
  if (!OnceEvery.empty()) {
    if (auto d = ParseDuration(OnceEvery)) return *d;
  }
  return ReportingFrequency;
}

// ---- getters of the section alone -----------------------------------------------------------

std::string FQSetting::TagString(const Environment& env) const {
  // The override is looked at first, so it replaces even a tag that the document sets. An empty
  // variable counts as unset.
  if (std::string o = env.Process("FQ_TAG_OVERRIDE"); !o.empty()) return o;
  if (!Tag.empty()) return Tag;
  return "Brim";
}

int64_t FQSetting::GetAnomalyCaptureSize() const {
  // An explicit count is returned as it stands, zero included. Without one, the presence of a byte
  // size or a duration raises the default from 100 to 100000, so a section that sets only
  // anomaly_capture_duration gets 100000.
  if (AnomalyCaptureSize) return *AnomalyCaptureSize;
  if (AnomalyCaptureByteSize || AnomalyCaptureDuration) return 100000;
  return 100;
}

bool FQSetting::GetAnomalyCaptureCentered() const {
  // Centering takes effect only together with a duration; the flag alone yields false here and is
  // reported by ValidateFQSettings. Presence is what counts, so a duration of zero is enough.
  return AnomalyCaptureDuration.has_value() && AnomalyCaptureCentered;
}

int64_t FQSetting::GetMultilineSize() const { return MultilineMaxSize.value_or(250); }

Size FQSetting::GetMultilineByteSize() const { return MultilineMaxByteSize.value_or(Size(10000)); }

model::CaptureFlushMode FQSetting::GetCaptureFlushMode() const {
  // Only an empty mode is replaced. An unknown one is returned unchanged, as checking it is left
  // to ValidateFQSettings.
  return CaptureFlushMode.empty() ? std::string(model::kCaptureFlushLocalPerSource)
                                  : CaptureFlushMode;
}

model::CaptureFlushMode FQSetting::GetCaptureFlushFallbackMode() const {
  // Answers without looking at CaptureFlushMode, so it gives a fallback even when the custom mode
  // is not selected.
  return CaptureFlushCustom.FallbackMode.empty() ? std::string(model::kCaptureFlushLocalPerSource)
                                                 : CaptureFlushCustom.FallbackMode;
}

Duration FQSetting::GetGracePeriod(const Environment& env) const {
  // Unset and unparsable both end as a zero duration; the error line logged below is what tells
  // them apart. ValidateFQSettings reports the same bad text as a configuration error.
  if (GracePeriod.empty()) return Duration(0);
  auto d = ParseDuration(GracePeriod);
  if (!d) {
    env.Log().Error(msg::kBadGracePeriod, GracePeriod, d.error());
    return Duration(0);
  }
  return *d;
}

double FQSetting::GetAnomalyTolerance() const {
  // Like the four getters after it, this uses the default only when the key is absent. An explicit
  // 0 or false is kept, which is why the members are optionals and not plain values.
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

v2::PersistingCursorSettings FQSetting::GetPersistingCursorSettings() const {
  const auto& p = PersistingCursorSettings;
  // The three values are matched by position, so their order must follow that of the struct: path,
  // file name, flush interval. Each falls back on its own, so a section that sets only the path
  // keeps it and gets the default file name and interval.
  return {p.Path.value_or(std::string(config::kDefaultCursorPath)),
          p.FileName.value_or(std::string(config::kDefaultCursorFileName)),
          p.FlushInterval.value_or(kDefaultCursorFlushInterval)};
}

std::map<std::string, std::string> FQSetting::GetAttributes(const Environment& env) const {
  std::map<std::string, std::string> out;
  // Empty attributes are left out of the map instead of being stored as empty strings.
  if (!Attributes.Environment.empty()) out["environment"] = Attributes.Environment;
  if (!Attributes.App.empty()) out["app"] = Attributes.App;
  if (!Attributes.Region.empty()) out["region"] = Attributes.Region;
  if (std::string tags = env.Var("FQ_CUSTOM_TAGS"); !tags.empty()) {
    // Pairs of the variable override attributes of the same name.
    TextMap pairs = runtime::ExtractKeyValuePairs(tags, ":", "|", &env.Log());
    // Assignment through operator[] replaces an existing entry, which gives the variable its
    // precedence: with app set to "web" in the document and app:api in the variable, the result
    // holds "api". Keys and values are copied into strings, so the map does not depend on the
    // local text.
    for (const auto& [k, v] : pairs) out[std::string(k)] = std::string(v);
  }
  // Logged on each call that yields at least one attribute, not just the first.
  if (!out.empty()) env.Log().Info(msg::kCustomTags, out);
  return out;
}

Size FQSetting::GetMaxIncompleteLineBufferSize() const {
  return MaxIncompleteLineBufferSize.value_or(Size(10000));
}

bool FQSetting::GetArchiveFlushOnFQAC() const { return ArchiveFlushOnFQAC.value_or(false); }

bool FQSetting::GetArchiveFlushOnMetricFinding() const {
  return ArchiveFlushOnMetricFinding.value_or(true);
}

// ---- getters with an environment fall-back --------------------------------------------------

namespace {

constexpr int64_t kSettingsMiB = 1024 * 1024;

// A whole number from the environment that must be above 0.
int64_t PositiveCountVar(const Environment& env, const std::string& text, int64_t def,
                         std::string_view info, std::string_view invalid,
                         std::string_view not_positive) {
  // An unset variable is the normal case and gives the default without a log line. The three
  // message parameters have the same type, so swapped arguments would compile; their order is
  // accepted, unparsable, not positive.
  if (text.empty()) return def;
  auto n = number::Atoi(text);
  if (!n) {
    env.Log().Warn(invalid, text, n.error());
    return def;
  }
  // Zero is refused along with negatives: "0" logs the not_positive warning and gives def, "250"
  // is logged as information and returned.
  if (*n <= 0) {
    env.Log().Warn(not_positive, text);
    return def;
  }
  env.Log().Info(info, *n);
  return *n;
}

// A duration from the environment; zero and negative ones are taken. The information line
// names the parsed duration or the variable's text.
Duration DurationVar(const Environment& env, const std::string& text, Duration def,
                     std::string_view info, bool info_takes_duration, std::string_view invalid) {
  // Empty text skips the parser, so an unset variable causes no warning.
  if (text.empty()) return def;
  auto d = ParseDuration(text);
  if (!d) {
    env.Log().Warn(invalid, text, d.error());
    return def;
  }
  // The flag must suit the message, as one form passes a Duration to the logger and the other the
  // original text. GetSourceDiscoveryInterval is the caller that passes true.
  if (info_takes_duration) {
    env.Log().Info(info, *d);
  } else {
    env.Log().Info(info, text);
  }
  return *d;
}

// A 1024-based size from the environment, in bytes; nothing when it is unset or unusable.
std::optional<int64_t> SizeVar(const Environment& env, const std::string& text,
                               std::string_view info, std::string_view invalid) {
  // No default is taken here. An empty result lets GetMaxSeekSize compute its own fallback and
  // keeps a parsed size of 0 distinct from an unset variable.
  if (text.empty()) return std::nullopt;
  auto n = ParseBinarySize(text);
  if (!n) {
    env.Log().Warn(invalid, text, n.error());
    return std::nullopt;
  }
  env.Log().Info(info, text);
  return *n;
}

}  // namespace

int64_t FQSetting::GetMaxFilePerGlobPath(const Environment& env) const {
  // A configured value returns before the variable is read, so the range check in PositiveCountVar
  // applies to the environment's number only.
  if (MaxFilePerGlobPath) return *MaxFilePerGlobPath;
  return PositiveCountVar(env, env.Var("FQ_MAX_FILES_PER_GLOB_PATH"), 100, msg::kMaxFilesSet,
                          msg::kMaxFilesInvalid, msg::kMaxFilesNegative);
}

Duration FQSetting::GetForgetFileAFter(const Environment& env) const {
  if (ForgetFileAfter) return *ForgetFileAfter;
  return DurationVar(env, env.Var("FQ_FORGET_FILE_AFTER"), std::chrono::hours(1), msg::kForgetSet,
                     false, msg::kForgetInvalid);
}

double FQSetting::GetTotalSeekCapacity(const Environment& env) const {
  if (TotalSeekCapacity) return static_cast<double>(TotalSeekCapacity->Bytes());
  auto n =
      SizeVar(env, env.Var("FQ_TOTAL_SEEK_CAPACITY"), msg::kTotalSeekSet, msg::kTotalSeekInvalid);
  // The default is 5 MiB, or 5242880 bytes. The result is a double, which holds whole byte counts
  // exactly up to 2^53.
  return static_cast<double>(n.value_or(5 * kSettingsMiB));
}

double FQSetting::GetMaxSeekSize(const Environment& env) const {
  if (MaxSeekSize) return static_cast<double>(MaxSeekSize->Bytes());
  auto n = SizeVar(env, env.Var("FQ_MAX_SEEK_SIZE"), msg::kMaxSeekSet, msg::kMaxSeekInvalid);
  if (n) return static_cast<double>(*n);
  // With neither size given, this is 80 percent of the total capacity, so changing the total moves
  // it too: the 5 MiB default gives 0.8 * 5242880 = 4194304 bytes, or 4 MiB. The call resolves the
  // total from its own setting or variable and may log for it.
  return 0.8 * GetTotalSeekCapacity(env);
}

Duration FQSetting::GetSourceDiscoveryInterval(const Environment& env) const {
  if (SourceDiscoveryInterval) return *SourceDiscoveryInterval;
  // This caller passes true so that the information line shows the parsed duration.
  return DurationVar(env, env.Var("FQ_SOURCE_DISCOVERY_INTERVAL"), std::chrono::seconds(5),
                     msg::kDiscoverySet, true, msg::kDiscoveryInvalid);
}

int64_t FQSetting::GetFileTailerBufferSize(const Environment& env) const {
  if (FileTailerBufferSize) return *FileTailerBufferSize;
  return PositiveCountVar(env, env.Var("FQ_FILE_TAILER_BUFFER_SIZE"), 1000, msg::kTailerBufferSet,
                          msg::kTailerBufferInvalid, msg::kTailerBufferNegative);
}

int64_t FQSetting::GetRouterPerSrcBufferSize(const Environment& env) const {
  if (RouterPerSrcBufferSize) return *RouterPerSrcBufferSize;
  return PositiveCountVar(env, env.Var("FQ_ROUTER_PER_SRC_BUFFER_SIZE"), 1000,
                          msg::kRouterBufferSet, msg::kRouterBufferInvalid,
                          msg::kRouterBufferNegative);
}

Duration FQSetting::GetArchiveFlushInterval(const Environment& env) const {
  if (ArchiveFlushInterval) return *ArchiveFlushInterval;
  // Read through Process, as are the archive byte limit and the eviction period below, whereas the
  // file and seek getters above use Var.
  return DurationVar(env, env.Process("FQ_ARCHIVE_FLUSH_INTERVAL"), std::chrono::minutes(30),
                     msg::kArchiveFlushSet, false, msg::kArchiveFlushInvalid);
}

int64_t FQSetting::GetArchiveMaxByteLimit(const Environment& env) const {
  // 16 MiB, or 16777216 bytes, serves both as the default and as the ceiling for the variable.
  constexpr int64_t kCap = 16 * kSettingsMiB;
  if (ArchiveMaxByteLimit) return ArchiveMaxByteLimit->Bytes();
  std::string text = env.Process("FQ_ARCHIVE_MAX_BYTE_LIMIT");
  if (text.empty()) return kCap;
  // Parsed here and not through SizeVar, because SizeVar would log the value as accepted before it
  // could be compared with the ceiling.
  auto n = ParseBinarySize(text);
  if (!n) {
    env.Log().Warn(msg::kArchiveLimitInvalid, text, n.error());
    return kCap;
  }
  // A variable equal to the ceiling is accepted. A larger one is brought down to it with a
  // warning, so 20 MiB yields 16 MiB.
  if (*n > kCap) {
    env.Log().Warn(msg::kArchiveLimitTooLarge, text);
    return kCap;
  }
  env.Log().Info(msg::kArchiveLimitSet, text);
  return *n;
}

Duration FQSetting::GetSourceDetectionEvictionPeriod(const Environment& env) const {
  if (SourceDetectionEvictionPeriod) return *SourceDetectionEvictionPeriod;
  return DurationVar(env, env.Process("FQ_SOURCE_DETECTION_EVICTION_PERIOD"),
                     std::chrono::minutes(15), msg::kEvictionSet, false, msg::kEvictionInvalid);
}

// ---- checks ---------------------------------------------------------------------------------

void ValidateFQSettings(const NameSet& labels, multierr::Error& errs, const FQSetting& s) {
  // An empty mode is valid and stands for the default of GetCaptureFlushMode. In that case the
  // custom block is not checked either, since it matters only to the custom mode.
  if (!s.CaptureFlushMode.empty()) {
    if (!IsCaptureFlushMode(s.CaptureFlushMode)) {
      errs.Append(Errorf(msg::kBadCaptureFlushMode, s.CaptureFlushMode));
    }
    ValidateFQSettingsCaptureFlushCustom(labels, errs, s);
  }
  // Parsed only to test the text; the value is dropped and GetGracePeriod parses it again when
  // asked.
  if (!s.GracePeriod.empty() && !ParseDuration(s.GracePeriod)) {
    errs.Append(Errorf(msg::kBadGracePeriodSetting, s.GracePeriod));
  }
  // A duration of zero passes; only negative ones are reported.
  if (s.AnomalyCaptureDuration && s.AnomalyCaptureDuration->count() < 0) {
    errs.Append(Errorf(msg::kNegativeCaptureDuration, FormatDuration(*s.AnomalyCaptureDuration)));
  }
  if (s.AnomalyCaptureCentered && !s.AnomalyCaptureDuration) {
    errs.Append(Errorf(msg::kCenteredWithoutDuration));
  }
  // A flush interval needs an explicit path, although GetPersistingCursorSettings would fill in a
  // default one. The test is for presence, so an interval of zero counts as set.
  if (s.PersistingCursorSettings.FlushInterval && !s.PersistingCursorSettings.Path) {
    errs.Append(Errorf(msg::kCursorFlushWithoutPath));
  }
}

void ValidateFQSettingsCaptureFlushCustom(const NameSet& labels, multierr::Error& errs,
                                          const FQSetting& s) {
  // For the other modes the custom block is ignored, whatever it contains.
  if (s.CaptureFlushMode != model::kCaptureFlushCustomLocalPerGroup) return;
  const std::string& fallback = s.CaptureFlushCustom.FallbackMode;
  // An empty fallback is fine, as GetCaptureFlushFallbackMode supplies one. The custom mode is
  // refused even though it is a mode of its own, because falling back to it would lead to the same
  // mode again.
  if (!fallback.empty() &&
      (fallback == model::kCaptureFlushCustomLocalPerGroup || !IsCaptureFlushMode(fallback))) {
    errs.Append(Errorf(msg::kBadFallbackMode, fallback));
  }
  for (const auto& [group, members] : s.CaptureFlushCustom.LabelGrouping) {
    for (const auto& label : members) {
      // Each mention is checked by itself, so a label that is undefined and listed in two groups
      // gives two errors, each naming its group.
      if (!labels.contains(label)) errs.Append(Errorf(msg::kUndefinedGroupLabel, label, group));
    }
  }
}

}  // namespace fq::config::v2
