// Hand-made line matchers that stand in for frequent configured pattern texts. Each reads the
// bytes in place in one forward pass, stops at the first completed match and allocates nothing
// unless trace output is on. Bytes are compared as bytes; nothing is decoded.
#pragma once

#include <string_view>

namespace fq::text::patterns {

using StringMatch = bool (*)(std::string_view line);

// Monitoring words, in any ASCII case.
bool IsErrorMonitoringV2(std::string_view line);
bool IsExceptionMonitoringV2(std::string_view line);
// "fail", so also failed, failing and failure.
bool IsFailureMonitoringV2(std::string_view line);
bool IsNegativeSentimentMonitoringV2(std::string_view line);
// Windows event records whose single member is the field.
bool IsWinErrV2(std::string_view line);
bool IsWinCritV2(std::string_view line);
bool IsWinUpdateErrV2(std::string_view line);
bool IsWinLogonFailV2(std::string_view line);
bool IsWinPsWarnV2(std::string_view line);
// Authentication.
bool IsAuthFailedV2(std::string_view line);
bool IsAuthSuccessV2(std::string_view line);
bool IsAuthRootV2(std::string_view line);
bool IsAuthSuAttemptV2(std::string_view line);
// System start and stop words, delimited by space bytes or the line's ends.
bool IsSystemStartV2(std::string_view line);
bool IsSystemStopV2(std::string_view line);
// Ten bytes 0 in a row.
bool IsNullBytesV2(std::string_view line);

// Presets for particular log sources.
bool IsWexmoorSyslog1V2(std::string_view line);
bool IsWexmoorSyslog2V2(std::string_view line);
bool IsWexmoorSyslog3V2(std::string_view line);
bool IsWexmoorLdap1V2(std::string_view line);
bool IsWexmoorLdap2V2(std::string_view line);
bool IsWexmoorNginx1V2(std::string_view line);
bool IsWexmoorNginx2V2(std::string_view line);
bool IsWexmoorNginx3V2(std::string_view line);
bool IsWexmoorBootApp1V2(std::string_view line);
bool IsWexmoorBootApp2V2(std::string_view line);
bool IsWexmoorMerchantAppV2(std::string_view line);
bool IsWexmoorApiWebV2(std::string_view line);
bool IsWexmoorStoreAppV2(std::string_view line);
bool IsWexmoorGithubV2(std::string_view line);
bool IsWexmoorGraylogV2(std::string_view line);
// "error" or "warn" in any ASCII case.
bool IsErrorOrWarningV2(std::string_view line);

// The matcher filed under `key` (exact bytes), or nullptr. 33 keys; two lead to IsNullBytesV2.
StringMatch LookupBuiltin(std::string_view key);
// Every key of the table, in table order.
const std::string_view* BuiltinKeys(size_t* count);

}  // namespace fq::text::patterns
