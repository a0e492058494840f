/*
 * Builds the API server's URL from two environment variables first and the credential paths from
 * one folder second, so a process without those variables fails before any file is opened.
 */
#include "fq/platform/kubernetes/config.h"

#include <filesystem>
#include <fstream>

#include "fq/base/format.h"
#include "fq/model/platform_paths.h"
#include "fq/runtime/env.h"

namespace fq::platform::kubernetes {
namespace {

std::string Dir(const InClusterOptions& options) {
  return options.service_account_dir.empty() ? std::string(model::kServiceAccountDir)
                                             : options.service_account_dir;
}

// The path operator adds a separator only where `dir` lacks one: "/a" and "/a/" both give
// "/a/token".
std::string Join(const std::string& dir, std::string_view name) {
  return (std::filesystem::path(dir) / name).string();
}

// Only opens the file, which closes again on return; its content is not looked at, so an empty
// file passes.
Result<void> Readable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: cannot be read", path);
  return Ok();
}

}  // namespace

std::string NamespaceFile(const InClusterOptions& options) {
  return Join(Dir(options), "namespace");
}

Result<RestConfig> InClusterConfig(const InClusterOptions& options) {
  auto getenv = options.getenv ? options.getenv
                               : [](const char* name) { return runtime::env::Lookup(name); };
  // Unset and empty variables both become "", so one check covers them.
  const std::string host = getenv("KUBERNETES_SERVICE_HOST").value_or("");
  const std::string port = getenv("KUBERNETES_SERVICE_PORT").value_or("");
  if (host.empty() || port.empty()) {
    return Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and "
        "KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig config;
  // An IPv6 service address takes brackets in a URL.
  const bool v6 = host.find(':') != std::string::npos;
  config.Host = v6 ? Sprintf("https://[%s]:%s", host, port) : Sprintf("https://%s:%s", host, port);
  const std::string dir = Dir(options);
  config.TokenFile = Join(dir, "token");
  config.CAFile = Join(dir, "ca.crt");
  // With both files missing, the error names the token.
  if (auto r = Readable(config.TokenFile); !r) return r.error();
  if (auto r = Readable(config.CAFile); !r) return r.error();
  return config;
}

}  // namespace fq::platform::kubernetes
