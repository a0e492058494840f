// A local stand-in for the backend, for trying the backend-enabled mode:
//
//   fq_fake_backend --config examples/backend.yml --key <uuid> [--port 8095] [--org ID]
//                   [--self-config self.json] [--throttle throttle.json]
//                   [--data-preferences prefs.json] [--discovery KIND=stores.json ...]
//
// Each --discovery answers the store discovery of one kind ("elasticco": the store of logs,
// patterns, health and anomaly captures; "metricprovider": the metric store) with the file's
// JSON list of resources; a kind without one has no store, and its records are dropped.
// --org names the organisation the configuration belongs to: a graph run pushes to the stores
// only for an organisation, so without it nothing is delivered. The organisation ingests
// patterns and their samples, metrics, heartbeats and raw lines unless --data-preferences
// gives other preferences.
//
// It prints "fake backend listening on <url>" once it serves, answers the configuration from
// the file (touching the file makes the agent reload it) and runs until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fakes/backend/fake_backend.h"
#include "fq/codec/record.h"

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: fq_fake_backend --config FILE [--key KEY] [--port N] [--org ID] "
               "[--self-config FILE] [--throttle FILE] [--data-preferences FILE] "
               "[--discovery KIND=FILE ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config, key, org, self_config, throttle, prefs;
  std::vector<std::pair<std::string, std::string>> discovery;  // kind, file
  int port = 0;
  if (const char* k = std::getenv("FQ_API_KEY")) key = k;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--config") {
      config = v;
    } else if (a == "--key") {
      key = v;
    } else if (a == "--org") {
      org = v;
    } else if (a == "--port") {
      port = std::atoi(v.c_str());
    } else if (a == "--self-config") {
      self_config = v;
    } else if (a == "--throttle") {
      throttle = v;
    } else if (a == "--data-preferences") {
      prefs = v;
    } else if (a == "--discovery") {
      const auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0 || eq + 1 == v.size()) return Usage();
      discovery.emplace_back(v.substr(0, eq), v.substr(eq + 1));
    } else {
      return Usage();
    }
  }
  if (config.empty() || key.empty()) return Usage();

  fq::test::FakeBackend backend(key);
  backend.SetConfigFile(config);
  if (!org.empty()) backend.SetOrgID(org);
  // Unless --data-preferences says otherwise, the organisation takes every kind a graph run
  // sends, so that the try-out delivers.
  {
    fq::model::DataPreferences all;
    all.Toggles.emplace();
    for (const char* kind : {"cluster_pattern", "cluster_sample", "metric", "heartbeat", "log"}) {
      (*all.Toggles)[kind] = {.Ingest = true, .FrontEnd = true};
    }
    backend.SetDataPreferences(all);
  }
  auto load = [](const std::string& path, auto apply) -> bool {
    if (path.empty()) return true;
    std::string text;
    if (!ReadFile(path, text)) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return false;
    }
    return apply(text);
  };
  bool ok = load(self_config,
                 [&](const std::string& text) {
                   auto r = fq::codec::DecodeJson<fq::model::AgentLogIngestResourcePayload>(text);
                   if (!r) {
                     std::fprintf(stderr, "%s: %s\n", self_config.c_str(),
                                  r.error().message().c_str());
                     return false;
                   }
                   backend.SetSelfConfiguration(*r);
                   return true;
                 }) &&
            load(throttle,
                 [&](const std::string& text) {
                   backend.SetBody("throttle_status", text);
                   return true;
                 }) &&
            load(prefs, [&](const std::string& text) {
              auto r = fq::codec::DecodeJson<fq::model::DataPreferences>(text);
              if (!r) {
                std::fprintf(stderr, "%s: %s\n", prefs.c_str(), r.error().message().c_str());
                return false;
              }
              backend.SetDataPreferences(*r);
              return true;
            });
  for (const auto& [kind, file] : discovery) {
    ok = ok && load(file, [&](const std::string& text) {
      auto node = fq::codec::ParseJsonNode(text);
      std::vector<fq::model::OrgResource> list;
      fq::codec::DecodeContext dc(fq::codec::Format::kJson);
      if (node) fq::codec::FieldTraits<decltype(list)>::Decode(*node, list, dc);
      if (!node || !dc.ok()) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(),
                     (node ? dc.ToError() : node.error()).message().c_str());
        return false;
      }
      backend.SetDiscovery(kind, std::move(list));
      return true;
    });
  }
  if (!ok) return 2;

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  if (auto r = backend.Start(static_cast<uint16_t>(port)); !r) {
    std::fprintf(stderr, "fake backend: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("fake backend listening on %s\n", backend.URL().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  backend.Stop();
  return 0;
}
