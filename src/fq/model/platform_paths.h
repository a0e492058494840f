// Default places on disk. The Windows build keeps the Windows forms; elsewhere each names the
// matching place of that platform.
#pragma once

#include <string_view>

namespace fq::model {

#ifdef _WIN32
// The agent's own data (the cursor file among them).
inline constexpr std::string_view kDefaultDataDir = R"(C:\var\lib\fernquill)";
// The service-account folder that Kubernetes mounts into the pod.
inline constexpr std::string_view kServiceAccountDir =
    R"(C:\var\run\secrets\kubernetes.io\serviceaccount)";
// Pod log files of the current and of the old layout.
inline constexpr std::string_view kPodLogGlob = R"(C:\var\log\pods\*\*\*.log)";
inline constexpr std::string_view kPodLogGlobOldLayout = R"(C:\var\log\pods\*\*.log)";
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr std::string_view kDefaultDataDir = "/var/lib/fernquill";
inline constexpr std::string_view kServiceAccountDir =
    "/var/run/secrets/kubernetes.io/serviceaccount";
inline constexpr std::string_view kPodLogGlob = "/var/log/pods/*/*/*.log";
inline constexpr std::string_view kPodLogGlobOldLayout = "/var/log/pods/*/*.log";
inline constexpr char kPathSeparator = '/';
#endif

// The cursor file kept in the data folder.
inline constexpr std::string_view kDefaultCursorFileName = "cursor.json";

}  // namespace fq::model
