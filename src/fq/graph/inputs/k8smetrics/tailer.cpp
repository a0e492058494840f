/*
 * Scrapes a node's cAdvisor, kubelet and node-exporter endpoints at a fixed interval and passes
 * the samples on as metric items. A ticker task calls CollectOnce, which asks the collectors in
 * turn; each sends a request and feeds the body through ReadLines to a sink that turns lines into
 * items. The cAdvisor path caches series between scrapes, so a line whose name and labels were
 * seen before needs only its value and timestamp read. A sweep task shares that cache under a
 * mutex; one scrape at a time may hold the cache, which lets it read without locking and postpones
 * sweeps.
 */
#include "fq/graph/inputs/k8smetrics/tailer.h"

#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "fq/base/ascii.h"
#include "fq/base/format.h"
#include "fq/base/multierr.h"
#include "fq/base/time_range.h"
#include "fq/graph/inputs/factory.h"
#include "fq/item/source_map.h"
#include "fq/metrics/stat_layer.h"
#include "fq/model/k8s_event.h"
#include "fq/net/base_client.h"
#include "fq/net/tls.h"
#include "fq/platform/kubernetes/client.h"
#include "fq/runtime/env.h"
#include "fq/runtime/host.h"
#include "fq/stores/url.h"

namespace fq::graph::inputs::k8smetrics {
namespace k8s = platform::kubernetes;

namespace {

// The middle segment is optional, so an id matches with or without "/burstable" between
// "/kubepods" and "/pod". The pod id must be a dashed lowercase UUID and the container id
// lowercase hex; an id such as "/" does not match, and CraftParsed drops its line. CraftParsed
// finds both groups by name, so the names must stay the same there and here.
constexpr std::string_view kPodPattern =
    "/kubepods(/(besteffort|guaranteed|burstable))?/pod(?P<pod_id>[0-9a-f]{8}-[0-9a-f]{4}-"
    "[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})/(?P<container_id>[0-9a-f]+)";

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open %s: no such file or directory", path);
  std::ostringstream out;
  // An empty file inserts nothing and sets the fail bit of `out`, yet str() still gives the empty
  // text, so it is no error here.
  out << in.rdbuf();
  return out.str();
}

// Any type other than "cadvisor" and "kubelet" gets the node exporter's address. The first two
// share a port and differ only in the path.
std::string DefaultEndpoint(std::string_view type, std::string_view host) {
  if (type == "cadvisor") return Sprintf("https://%s:%d/metrics/cadvisor", host, kKubeletPort);
  if (type == "kubelet") return Sprintf("https://%s:%d/metrics", host, kKubeletPort);
  return Sprintf("http://%s:%d/metrics", host, kNodeExporterPort);
}

TextMap ToTextMap(const std::map<std::string, std::string>& m) {
  TextMap out;
  for (const auto& [k, v] : m) out.Set(k, v);
  return out;
}

// The converted name of a catalogue entry as one text value for all its series' items, so
// that they share its storage.
const Value& NameOf(const CollectorMetric& entry) {
  static std::mutex mu;
  static auto* names = new std::map<const CollectorMetric*, Value>();  // catalogues never end
  std::lock_guard lock(mu);
  // The entry's address is the key, which works because the catalogues' entries stay in place. A
  // std::map never moves its nodes, so the returned reference stays good after the lock is
  // released and while other names are added.
  auto [it, made] = names->try_emplace(&entry);
  if (made) it->second = Value(entry.convertedName);
  return it->second;
}

// A timestamp of 0 means that the line had none, so the sample gets the time of the view's clock
// instead.
item::Time ItemTime(const MetricsView& view, int64_t ts_ms) {
  // A sample's timestamp is whatever the endpoint wrote: one past the years a time holds is
  // held to them.
  if (ts_ms != 0) return ClampedUnixTime<std::chrono::milliseconds>(ts_ms);
  return view.clock->Now();
}

// What every endpoint's collector shares: its name, address, client and the pod's config.
struct Endpoint {
  // The destructor stops the client, so an endpoint must have one owner. Declaring the moves
  // removes the copies, whose destructors would stop a client still in use, and makes it necessary
  // to declare the default constructor as well.
  Endpoint() = default;
  Endpoint(Endpoint&&) = default;
  Endpoint& operator=(Endpoint&&) = default;
  // The client goes with its collector: its name is free again for the next run's, and its
  // counters leave the registry and the health manager instead of piling up at every reload.
  ~Endpoint() {
    // A moved-from endpoint has a null client. MakeEndpoint's result is moved into its collector,
    // and the emptied one must neither stop the client nor dereference null.
    if (client) client->Stop();
  }

  std::string type;
  std::string name;
  std::string url;
  // What the client's statistics layer reads (the tag, the health manager, the clock); it
  // outlives the client, which is stopped first.
  std::shared_ptr<const metrics::StandaloneStatRuntime> stats;
  std::shared_ptr<net::Client> client;
  k8s::RestConfig config;
  // Cleared for the plain HTTP endpoint; ScrapeRequest then neither reads the token file nor sets
  // the Authorization header.
  bool send_token = true;
};

// Finds the node's address and the cluster config first and makes the client last, so an early
// failure leaves no client to stop. The type is put into `name_format`: "%s-cadvisor-collector"
// with "cadvisor" gives "cadvisor-cadvisor-collector", the name used in logs and for the pod
// listener. `client_name` names only the HTTP client.
Result<Endpoint> MakeEndpoint(const MetricsView& view, std::string_view type,
                              std::string_view name_format, std::string_view client_name,
                              bool kubelet_tls) {
  auto ip = GetNodeInternalIP(view);
  if (!ip) return Errorf("failed to get node internal IP, err: %v", ip.error());
  auto config = k8s::InClusterConfig(view.in_cluster);
  if (!config) return Errorf("failed to get in-cluster K8s config, err: %v", config.error());
  Endpoint e;
  e.type = std::string(type);
  e.name = Sprintf(name_format, type);
  e.config = *config;
  // An endpoint function in the view replaces the default address. It does not change the TLS or
  // token choice below, which depends on `kubelet_tls` alone.
  e.url = view.endpoint ? view.endpoint(type, *ip) : DefaultEndpoint(type, *ip);
  net::TlsConfig tls = net::DefaultTLSConfig();
  if (kubelet_tls) {
    // The CA file is read once, when the endpoint is made; unlike the token, a file replaced later
    // is not noticed by this client.
    auto pem = ReadFile(config->CAFile);
    if (!pem) return Errorf("failed to get in-cluster K8s config, err: %v", pem.error());
    auto pool = net::CertPoolFromPEM(*pem);
    if (!pool) return Errorf("failed to get in-cluster K8s config, err: %v", pool.error());
    tls.root_cas = std::make_shared<const net::CertPool>(std::move(*pool));
  } else {
    // Plain HTTP: the service-account token never crosses the network in clear.
    e.send_token = false;
  }
  // Kept on the heap because the client's options refer to it: its address must stay the same when
  // the Endpoint is moved into its collector.
  e.stats = std::make_shared<const metrics::StandaloneStatRuntime>(view.tag, view.health,
                                                                   view.logger, view.clock);
  std::vector<net::Option> options{
      metrics::WithStat(e.stats->GetHealthManager(), *e.stats),
      net::WithMaxRetry(std::chrono::seconds(15), std::chrono::seconds(5),
                        std::chrono::milliseconds(20), 3, net::DefaultRetryIf),
      net::WithLogger(*view.logger)};
  if (view.logger->TraceOn()) options.push_back(net::WithTrace());
  e.client = net::Client::NewClient({std::string(client_name)}, net::CustomTLSClientNoTimeout(tls),
                                    std::move(options));
  return e;
}

// The scrape request with the bearer token (read every time: the token is rotated) when the
// endpoint gets one. An address no request can be made for (an internal IP the node reports in
// no form a URL takes) fails in the words of the kubelet collector, or of the other two.
Result<net::Request> ScrapeRequest(const Endpoint& e, bool kubelet) {
  net::Request req;
  req.method = "GET";
  req.url = e.url;
  req.ctx = Background();
  std::optional<std::string> token;
  // The token comes before the address check, so when both are bad the token's error is the one
  // reported.
  if (e.send_token) {
    auto read = ReadFile(e.config.TokenFile);
    if (!read) return Errorf("failed to read token file contents, err: %v", read.error());
    token = std::move(*read);
  }
  // The parsed URL serves only as a check; the request keeps the address as it was written.
  if (!stores::ParseURL(e.url, "")) {
    const Error why("not an absolute http or https URL with a host");
    if (kubelet) return Errorf("failed to create http request for URL: %q, err: %v", e.url, why);
    return Errorf("failed to craft metric request, err: %v", why);
  }
  // A line break at the end of the file would make the header invalid.
  if (token) req.header.Set("Authorization", Sprintf("Bearer %s", ascii::TrimSpace(*token)));
  return req;
}

// The answer of a cAdvisor or node-exporter scrape.
Result<net::Response> Send(const Endpoint& e) {
  auto req = ScrapeRequest(e, false);
  if (!req) return req.error();
  auto resp = e.client->Do(std::move(*req));
  if (!resp) return Errorf("failed to commit http request, err: %v", resp.error());
  return resp;
}

class FnSink final : public LineSink {
 public:
  explicit FnSink(std::function<bool(std::string_view)> fn) : fn_(std::move(fn)) {}
  // A false from the function ends the reading of the body.
  bool Line(std::string_view line) override { return fn_(line); }

 private:
  std::function<bool(std::string_view)> fn_;
};

// A cAdvisor scrape's lines, each through the scrape; the items kept.
class ScrapeSink final : public LineSink {
 public:
  ScrapeSink(CAdvisorSeries::Scrape& scrape, runtime::Logger& log, item::Items& out)
      : scrape_(scrape), log_(log), out_(out) {}
  // Returns true even after a line that fails to parse, so one bad line costs only its own item. A
  // null result is a line that gives nothing, such as a comment or a pod that is not in the pod
  // map.
  bool Line(std::string_view line) override {
    auto made = scrape_.Line(line);
    if (!made) {
      log_.Trace("Failed to read line: %s, err: %v", line, made.error());
      return true;
    }
    if (*made) out_.push_back(std::move(*made));
    return true;
  }
  // The length counts the bytes taken, also when they gave no item. Zero means that nothing was
  // taken: ReadLines then finds the line's end itself and calls Line.
  size_t LineAt(std::string_view text) override {
    size_t length = 0;
    if (auto made = scrape_.LineAt(text, length)) out_.push_back(std::move(made));
    return length;
  }

 private:
  CAdvisorSeries::Scrape& scrape_;
  runtime::Logger& log_;
  item::Items& out_;
};

// The node exporter's and kubelet's items: the collector's own source map.
class PlainCollector final : public MetricCollector {
 public:
  // `fq_map` is built once and goes into every item of this collector, unlike the cAdvisor items,
  // whose source map depends on the pod and container.
  PlainCollector(MetricsView view, Endpoint endpoint, const Catalogue& catalogue, Value fq_map,
                 bool kubelet)
      : view_(std::move(view)),
        e_(std::move(endpoint)),
        catalogue_(catalogue),
        fq_map_(std::move(fq_map)),
        kubelet_(kubelet) {}

  std::string Name() const override { return e_.name; }

  Result<void> Start(const Context&) override {
    bool expected = false;
    // Only the call that turns the flag from false to true goes on. A second Start does nothing
    // and succeeds, and so does a Stop without a Start.
    if (!started_.compare_exchange_strong(expected, true)) return {};
    if (kubelet_) {
      view_.logger->Debug("%s started", e_.name);
      if (view_.pods) {
        const bool controllers = view_.Var("FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY") == "1";
        // The subscription is known by the collector's name, and Stop must give the same name to
        // end it.
        if (auto s = view_.pods->SubscribeToPodListener(e_.name, controllers, false); !s) {
          return Errorf("failed to subscribe to pod listener, err: %v", s.error());
        }
      }
    } else {
      view_.logger->Debug("Started %s", e_.name);
    }
    return {};
  }

  Result<void> Stop(const Context&) override {
    bool expected = true;
    if (!started_.compare_exchange_strong(expected, false)) return {};
    if (kubelet_) {
      view_.logger->Debug("%s stopped", e_.name);
      if (view_.pods) {
        if (auto u = view_.pods->UnsubscribeFromPodListener(e_.name); !u) {
          return Errorf("failed to unsubscribe from pod listener, err: %v", u.error());
        }
      }
    } else {
      view_.logger->Debug("Stopped %s", e_.name);
    }
    return {};
  }

  // Makes one request and reads its whole body. A line that does not parse is logged and passed
  // over, while a failed request, a status other than 200 or a read error fails the call and drops
  // the items made so far.
  Result<item::Items> Collect() override {
    // A Result has to hold something from the start; both branches below replace this error.
    Result<net::Response> resp = Errorf("no request");
    if (kubelet_) {
      auto req = ScrapeRequest(e_, true);
      if (!req) return req.error();
      resp = e_.client->Do(std::move(*req));
      if (!resp) {
        return Errorf("failed to get kubelet metrics from URL: %q, err: %v", e_.url, resp.error());
      }
    } else {
      resp = Send(e_);
      if (!resp) return resp.error();
    }
    // Closes the body on every way out below, early returns included. Being declared after `resp`,
    // it runs before the response that holds the body is destroyed.
    struct Closer {
      net::Body& body;
      runtime::Logger& log;
      bool kubelet;
      ~Closer() {
        if (auto c = body.Close(); !c && kubelet) {
          log.Warn("failed to close response body, err: %v", c.error());
        }
      }
    } closer{*resp->body, *view_.logger, kubelet_};
    if (resp->status_code != 200) {
      if (kubelet_) {
        return Errorf("failed to get kubelet metrics from URL: %q, status: %s", e_.url,
                      resp->status);
      }
      return Errorf("failed to get 200 from metric request, err: %v", resp->status);
    }
    item::Items out;
    std::string previous_bound = "0.0";
    FnSink sink([&](std::string_view line) {
      if (line.starts_with("# ")) return true;
      auto m = ParsePrometheusLine(
          line, kubelet_ ? Split::kRuns : Split::kSingleSpace,
          [&](std::string_view piece) { view_.logger->Trace("Skipping pair: %s", piece); });
      if (!m) {
        if (kubelet_) {
          view_.logger->Error("Failed to read line: %s, err: %v", line, m.error());
        } else {
          view_.logger->Trace("Failed to read line: %s, err: %v", line, m.error());
        }
        return true;
      }
      // A bucket line names only its upper bound, so the lower one comes from the bucket before:
      // "le" values 0.1, 0.5 and +Inf become 0.0 to 0.1, 0.1 to 0.5 and 0.5 to +Inf. The next line
      // that is no bucket sets the start back to "0.0". This must run before the catalogue
      // look-up, so that lines outside the catalogue move and reset the bound too.
      if (kubelet_) {
        if (m->Name.ends_with("_bucket")) {
          m->Attributes["bucket_start"] = previous_bound;
          auto le = m->Attributes.find("le");
          // Copied because "le" is erased below. A bucket without "le" gets an empty end, and the
          // bucket after it an empty start.
          std::string bound = le == m->Attributes.end() ? std::string() : le->second;
          m->Attributes["bucket_end"] = bound;
          previous_bound = bound;
          if (le != m->Attributes.end()) m->Attributes.erase(le);
        } else {
          previous_bound = "0.0";
        }
      }
      auto entry = catalogue_.find(m->Name);
      if (entry == catalogue_.end()) return true;
      // Only labels listed in the entry's attributeKeys are kept, so the two bucket bounds reach
      // an item only when the entry names them.
      auto attrs = ObtainMetricAttributes(*m, catalogue_, e_.type);
      out.push_back(view_.items->CreateMetricItemWithTime(
          fq_map_, entry->second.convertedName, entry->second.convertedType, ToTextMap(attrs),
          m->Value, ItemTime(view_, m->Timestamp)));
      return true;
    });
    if (auto read = ReadLines(*resp->body, sink); !read) return read.error();
    return out;
  }

 private:
  MetricsView view_;
  Endpoint e_;
  const Catalogue& catalogue_;
  Value fq_map_;
  bool kubelet_;
  std::atomic<bool> started_{false};
};

// The series cache lives as long as the collector: Collect fills and reads it, and the task begun
// in Start sweeps out what is no longer seen. Collect uses the buffer without a lock, so two calls
// must not overlap.
class CAdvisorCollector final : public MetricCollector {
 public:
  CAdvisorCollector(MetricsView view, Endpoint endpoint, const TailerParams& params)
      : view_(std::move(view)),
        e_(std::move(endpoint)),
        interval_(params.CollectionInterval),
        series_(view_, params.SourceDefinition, params.IP, params.CollectionInterval) {}

  std::string Name() const override { return e_.name; }

  Result<void> Start(const Context&) override {
    bool expected = false;
    if (!started_.compare_exchange_strong(expected, true)) return {};
    if (view_.pods) {
      const bool controllers = view_.Var("FQ_ENABLE_PARENT_K8S_CONTROLLER_DISCOVERY") == "1";
      if (auto s = view_.pods->SubscribeToPodListener(e_.name, controllers, false); !s) {
        return Errorf("failed to subscribe to pod listener, err: %v", s.error());
      }
    }
    // A tenth of the interval: with 60 s, a sweep every 6 s. An interval too short to divide by
    // ten gives zero, which is raised to 1 ms to keep the ticker's period positive.
    Duration tick = interval_ / 10;
    if (tick <= Duration::zero()) tick = std::chrono::milliseconds(1);
    auto ticker = view_.clock->NewTicker(tick);
    if (ticker) {
      stop_ = std::make_shared<Channel<int>>(0);
      // The task owns a reference to the channel and the ticker, but reaches the series and the
      // logger through `this`, so it must be joined before the collector is destroyed.
      sweep_ = StartNamedTask(
          e_.name, [this, stop = stop_, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
            while (true) {
              std::optional<WallTime> at;
              std::optional<int> s;
              // Select gives the index of the case that was ready: 0 is the tick, and anything
              // else means that the stop channel was closed.
              if (Select({RecvCase(t->C(), at), RecvCase(*stop, s)}) != 0) break;
              series_.Sweep();
            }
            view_.logger->Debug("%s returning from cleanup()", e_.name);
            t->Stop();
          });
    }
    view_.logger->Debug("Started %s", e_.name);
    return {};
  }

  Result<void> Stop(const Context&) override {
    bool expected = true;
    if (!started_.compare_exchange_strong(expected, false)) return {};
    view_.logger->Debug("Stopping %s", e_.name);
    if (stop_) {
      // Closing wakes the task out of Select, and the join waits for a sweep in progress; the
      // channel is dropped only after that.
      stop_->Close();
      sweep_.Join();
      stop_ = nullptr;
    }
    if (view_.pods) {
      if (auto u = view_.pods->UnsubscribeFromPodListener(e_.name); !u) {
        return Errorf("failed to unsubscribe from pod listener, err: %v", u.error());
      }
    }
    view_.logger->Debug("Stopped %s", e_.name);
    return {};
  }

  Result<item::Items> Collect() override {
    // One snapshot of pods and root controllers serves the whole scrape, so all its lines see the
    // same pods. Without a pod listener both maps stay empty, every pod counts as unknown and no
    // items are made.
    std::map<std::string, model::Pod> pods;
    std::map<std::string, model::K8sController> roots;
    if (view_.pods) {
      pods = view_.pods->GetPodMap();
      roots = view_.pods->GetRootControllerMap();
    }
    auto resp = Send(e_);
    if (!resp) return resp.error();
    struct Closer {
      net::Body& body;
      ~Closer() { (void)body.Close(); }
    } closer{*resp->body};
    if (resp->status_code != 200) {
      return Errorf("failed to get 200 from metric request, err: %v", resp->status);
    }
    item::Items out;
    // Takes the cache for this scrape if no other scrape has it, and gives it up when Collect
    // returns, on the error path too. It is declared after the two maps it reads, so it is
    // destroyed before them.
    CAdvisorSeries::Scrape scrape(series_, pods, roots, [&](std::string_view piece) {
      view_.logger->Trace("Skipping pair: %s", piece);
    });
    ScrapeSink sink(scrape, *view_.logger, out);
    // Passing the member buffer lets its memory serve the next scrape as well. A body already held
    // in memory does not use it.
    if (auto read = ReadLines(*resp->body, sink, buffer_); !read) return read.error();
    return out;
  }

 private:
  MetricsView view_;
  Endpoint e_;
  Duration interval_;
  CAdvisorSeries series_;
  std::string buffer_;  // the line reader's, kept from one scrape to the next
  std::atomic<bool> started_{false};
  std::shared_ptr<Channel<int>> stop_;
  Task sweep_;
};

Result<std::unique_ptr<MetricCollector>> NewCollector(const MetricsView& view,
                                                      std::string_view type,
                                                      const TailerParams& params) {
  // A lambda, so that the map is built only for the two plain collectors, after their endpoint was
  // made. A cAdvisor series builds its own in CraftParsed.
  auto fq_map = [&] {
    return Value(item::CreateFqMapFromSourceDef(params.SourceDefinition, params.IP, view.config_id,
                                                nullptr));
  };
  if (type == "cadvisor") {
    auto e = MakeEndpoint(view, type, "%s-cadvisor-collector", "cadvisor", true);
    if (!e) return e.error();
    return std::unique_ptr<MetricCollector>(
        std::make_unique<CAdvisorCollector>(view, std::move(*e), params));
  }
  if (type == "kubelet") {
    auto e = MakeEndpoint(view, type, "%s-kubelet-collector", "kubelet", true);
    if (!e) return e.error();
    return std::unique_ptr<MetricCollector>(
        std::make_unique<PlainCollector>(view, std::move(*e), KubeletCatalogue(), fq_map(), true));
  }
  // Any type not handled above is taken as the node exporter. Its last MakeEndpoint argument is
  // false: no CA file is read and no token is sent.
  auto e = MakeEndpoint(view, type, "%s-node-exporter-collector", "node-exporter", false);
  if (!e) return e.error();
  return std::unique_ptr<MetricCollector>(std::make_unique<PlainCollector>(
      view, std::move(*e), NodeExporterCatalogue(), fq_map(), false));
}

}  // namespace

// Variables given with the view replace the process environment altogether: a name missing from
// them is not looked up there.
std::string MetricsView::Var(std::string_view name) const {
  return vars ? vars->Get(name) : runtime::env::Get(name);
}

// The cluster-config and endpoint settings are not filled in here and keep their defaults, so a
// tailer made this way uses the addresses of DefaultEndpoint.
MetricsView MetricsView::From(const InputsView& rt) {
  MetricsView v;
  v.logger = rt.run.logger;
  v.health = rt.run.health_manager;
  v.items = rt.item_factory;
  v.pods = rt.pod_listener;
  v.clock = rt.run.clock;
  v.config_id = rt.GetConfigID();
  v.tag = rt.GetTag();
  v.vars = rt.vars;
  return v;
}

// Asks the API server anew on each call, and MakeEndpoint calls it for each collector, so creating
// a tailer with all three collectors fetches the node three times.
Result<std::string> GetNodeInternalIP(const MetricsView& view) {
  auto config = k8s::InClusterConfig(view.in_cluster);
  if (!config) return Errorf("failed to get in-cluster K8s config, err: %v", config.error());
  auto client = k8s::Client::New(*config);
  if (!client) return Errorf("failed to obtain K8s API client, err: %v", client.error());
  std::string name = view.Var("FQ_K8S_NODE_NAME");
  if (name.empty()) name = runtime::Hostname();
  // Nodes belong to no namespace, hence the empty one.
  auto node = (*client)->Get<k8s::Node>(Background(), k8s::kNodes, "", name);
  if (!node) return Errorf("failed to fetch node details for %s, err: %v", name, node.error());
  for (const auto& a : node->Addresses) {
    if (a.Type != "InternalIP") continue;
    // An empty first InternalIP ends the search with the error below, even when another one
    // follows.
    if (a.Address.empty()) break;
    return a.Address;
  }
  return Errorf("failed to find internal IP of node: %s", name);
}

// For callers without a buffer to keep: this one serves a single body.
Result<void> ReadLines(net::Body& body, LineSink& sink) {
  std::string buffer;
  return ReadLines(body, sink, buffer);
}

namespace {

// A line of `text` from `start` to its line feed or its end, as ReadLines hands it out: without
// its "\r"; false when it is longer than the longest line read.
bool NextLine(std::string_view text, size_t& start, std::string_view& line) {
  const size_t nl = text.find('\n', start);
  const size_t end = nl == std::string_view::npos ? text.size() : nl;
  // The length still includes a trailing "\r", as in the streaming loop below, so both ways of
  // reading apply the same limit. On false, `start` and `line` are left as they were.
  if (end - start > kMaxLineBytes) return false;
  line = text.substr(start, end - start);
  if (line.ends_with('\r')) line.remove_suffix(1);
  start = nl == std::string_view::npos ? text.size() : nl + 1;
  return true;
}

}  // namespace

// Offers the text at each line's start to LineAt, and only when that takes nothing finds the line
// feed and calls Line. The views given to the sink point into the body or the buffer and hold only
// during the call. A false from Line or a line that is too long ends the reading without an error,
// so what was gathered is kept; only a failed read is reported.
Result<void> ReadLines(net::Body& body, LineSink& sink, std::string& buf) {
  // A body already in memory is read in place, line by line, with the same rule for a line
  // too long.
  if (std::optional<std::string_view> held = body.TakeHeld()) {
    std::string_view line;
    for (size_t start = 0; start < held->size();) {
      if (const size_t n = sink.LineAt({held->data() + start, held->size() - start}); n != 0) {
        start += n;
        continue;
      }
      if (!NextLine(*held, start, line) || !sink.Line(line)) return {};
    }
    return {};
  }
  constexpr size_t kChunk = 64 * 1024;
  buf.clear();
  // Room for a chunk after the longest line that may be kept, so the buffer never grows.
  buf.reserve(kMaxLineBytes + kChunk + 1);
  size_t start = 0;    // the first byte not yet handed out
  size_t scanned = 0;  // bytes from `start` known to hold no line feed
  while (true) {
    size_t nl;
    while (true) {
      if (start < buf.size()) {
        // The text may end in the middle of a line. The cAdvisor sink takes only a line whose line
        // feed is in the text, so a partial one stays in the buffer until the next read completes
        // it.
        if (const size_t n = sink.LineAt({buf.data() + start, buf.size() - start}); n != 0) {
          start += n;
          scanned = 0;
          continue;
        }
      }
      // The search skips what an earlier pass has covered. If 100 bytes without a line feed were
      // left, the search after the next read starts at offset 100, so a long line arriving in
      // pieces is not searched from its start each time.
      if ((nl = buf.find('\n', start + scanned)) == std::string::npos) break;
      std::string_view line(buf.data() + start, nl - start);
      if (line.size() > kMaxLineBytes) return {};
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!sink.Line(line)) return {};
      start = nl + 1;
      scanned = 0;
    }
    scanned = buf.size() - start;
    // Checked before the next read, so at most kMaxLineBytes are carried over and the reserved
    // room is enough for them and a chunk.
    if (scanned > kMaxLineBytes) return {};  // a line too long ends the reading
    buf.erase(0, start);                     // once per read, not per line
    start = 0;
    // Read straight into the buffer's end.
    const size_t kept = buf.size();
    Result<size_t> n = size_t{0};
    // The callback returns the string's final size, so only the bytes actually read are added.
    // After a failed read the size is the old one, and the error is returned just below.
    buf.resize_and_overwrite(kept + kChunk, [&](char* p, size_t) {
      n = body.Read(std::span<char>(p + kept, kChunk));
      return kept + (n ? *n : 0);
    });
    if (!n) return n.error();
    // A read of zero bytes is the end of the body.
    if (*n == 0) break;
  }
  // A last line without a line feed is still handed out. Its length was checked before the final
  // read, which added nothing, and there is no more to read, so the sink's answer does not matter.
  if (start < buf.size()) {
    std::string_view line(buf.data() + start, buf.size() - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    sink.Line(line);
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// CAdvisorSeries

CAdvisorSeries::CAdvisorSeries(MetricsView view, model::SourceDef parent, std::string ip,
                               Duration interval)
    : view_(std::move(view)),
      parent_(std::move(parent)),
      ip_(std::move(ip)),
      interval_(interval),
      pod_id_re_(Regex::MustCompile(kPodPattern)) {}

size_t CAdvisorSeries::size() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

// Called from the collector's sweep task while a scrape may be running on the tailer's. Erasing
// buckets then would pull them from under the scrape, so the sweep is only noted; however many
// ticks pass, the end of the scrape makes up for them with one sweep.
void CAdvisorSeries::Sweep() {
  std::lock_guard lock(mu_);
  if (held_) {
    sweep_due_ = true;  // the scrape's lines read the series without the lock
    return;
  }
  SweepLocked();
}

// Call with the mutex held. At an interval of 60 s the cutoff lies 90 s back: a series seen in
// every scrape is about 60 s old at most and stays, while one missing from a scrape goes before
// the scrape after that.
void CAdvisorSeries::SweepLocked() {
  const WallTime cutoff = view_.clock->Now() - interval_ * 3 / 2;
  // The links between buckets, the last series and the recent ring are raw pointers into this map,
  // so all of them are cleared as soon as one bucket is erased. When none is, the learnt order
  // stays.
  if (std::erase_if(buckets_, [&](const auto& e) { return e.second.last_accessed < cutoff; }) > 0) {
    // The order is learnt again from the next scrape.
    for (auto& [_, b] : buckets_) b.next = b.ahead = nullptr;
    last_ = nullptr;
    recent_.fill(nullptr);
  }
  // These three maps hold weak pointers to what the buckets own, so they are cleaned after the
  // buckets: in the other order, an entry whose last bucket goes in this sweep would stay until
  // the next.
  std::erase_if(source_maps_, [](const auto& e) { return e.second.expired(); });
  std::erase_if(pods_seen_, [](const auto& e) { return e.second.expired(); });
  std::erase_if(label_blocks_, [](const auto& e) { return e.second.expired(); });
}

// All series of a pod share one PodSeen, so KnownItem needs one look in the pod map per pod and
// scrape. The map keeps it weakly: when the last series of the pod is gone, a later call makes a
// new one. Takes the mutex, which is not recursive, so the caller must not hold it.
std::shared_ptr<CAdvisorSeries::PodSeen> CAdvisorSeries::PodSeenOf(const std::string& pod_id) {
  std::lock_guard lock(mu_);
  auto& shared = pods_seen_[pod_id];
  if (auto pod = shared.lock()) return pod;
  auto pod = std::make_shared<PodSeen>();
  pod->id = pod_id;
  shared = pod;
  return pod;
}

std::shared_ptr<const Value> CAdvisorSeries::SourceMapOf(const model::SourceDef& def,
                                                         const TextMap& labels) {
  // Every series of a container has the same source map: one map that their items share is
  // also one set of cache lines for all of them, not one per series. The key holds everything
  // the map is made of, so a container whose pod changed gets a map of its own.
  std::string key;
  // The separators keep neighbouring fields apart: without them, "ab" then "c" and "a" then "bc"
  // would give one key and two containers would share a map. Any field that
  // CreateFqMapFromSourceDef is given from `def` and that differs between series must be part of
  // this key.
  for (std::string_view part :
       {std::string_view(def.Tag), std::string_view(def.Host), std::string_view(def.PodNamespace),
        std::string_view(def.PodName), std::string_view(def.ContainerName),
        std::string_view(def.ContainerImage), std::string_view(def.PodOwner)}) {
    key.append(part);
    key.push_back('\x1f');
  }
  for (const auto& [k, v] : labels) {
    key.append(k);
    key.push_back('\x1e');
    key.append(v);
    key.push_back('\x1f');
  }
  // The map is also built under the lock, so two callers with the same key get the same map. The
  // caller must not hold the mutex.
  std::lock_guard lock(mu_);
  auto& shared = source_maps_[key];
  if (auto map = shared.lock()) return map;
  auto map = std::make_shared<const Value>(
      item::CreateFqMapFromSourceDef(def, ip_, view_.config_id, &labels));
  shared = map;
  return map;
}

// The key is the name with its label block. In m{a="b c"} 5 17 the first "}" is at index 9, so the
// blank inside the value is passed over and the key is the first 10 bytes. Without a "}" the key
// ends at the first blank, and without a blank it is the whole line.
std::string_view CAdvisorSeries::SeriesKeyOf(std::string_view line) {
  const size_t close = line.find('}');
  return line.substr(0, line.find(' ', close == std::string_view::npos ? 0 : close));
}

inline bool CAdvisorSeries::StartsWithKey(std::string_view line, const Bucket& b) {
  // A key with its label block ends where the first blank after its first '}' stands: a line
  // that begins with the key and has a blank right after it has the same key, without a
  // search for either. A braced key's name is longer than its head.
  const std::string_view key = b.key;
  if (!b.braced || line.size() <= key.size() || line[key.size()] != ' ') return false;
  uint64_t head[2];
  // A braced bucket's name has at least as many bytes as the head, and the line is longer than the
  // key, so neither this copy nor the compares below read past the line. Name and labels are
  // compared apart because series share that text: the name is the catalogue's, the labels come
  // from label_blocks_.
  std::memcpy(head, line.data(), sizeof(head));
  return ((head[0] ^ b.head[0]) | (head[1] ^ b.head[1])) == 0 &&
         std::memcmp(line.data() + sizeof(head), b.name.data() + sizeof(head),
                     b.name.size() - sizeof(head)) == 0 &&
         std::memcmp(line.data() + b.name.size(), b.labels.data(), b.labels.size()) == 0;
}

void CAdvisorSeries::Prefetch(const Bucket& b) {
  // Two lines on, what that line reads; kAhead lines on, the entry, so that the pointers read
  // here are at hand when their time comes. Neither waits for memory now: each entry read
  // here was asked for lines ago.
  if (const Bucket* far = b.ahead) {
    // The members a known series' line reads, the first ones.
    const char* from = reinterpret_cast<const char*>(far);
    // Covers the bucket from its first byte to the end of `metric`. A member that a known series'
    // line reads must therefore be declared no later than `metric`, or it is not fetched ahead.
    const char* to = reinterpret_cast<const char*>(&far->metric + 1);
    for (const char* at = from; at < to; at += 64) __builtin_prefetch(at);
    __builtin_prefetch(to - 1);
  }
  const Bucket* next = b.next != nullptr ? b.next->next : nullptr;
  if (next == nullptr) return;
  for (size_t at = 0; at < next->labels.size(); at += 64) {
    __builtin_prefetch(next->labels.data() + at);
  }
  __builtin_prefetch(next->pod.get());
  if (next->metric) next->metric->Prefetch();
}

// Each slot of the ring is used again after kAhead calls and then still holds the bucket seen that
// many lines before, whose `ahead` is set to this one. If kAhead were 4, the fifth call would
// return to the first slot and link the first bucket to the fifth.
void CAdvisorSeries::NoteAhead(Bucket* b) {
  Bucket*& before = recent_[recent_at_];
  if (before != nullptr) before->ahead = b;
  before = b;
  recent_at_ = (recent_at_ + 1) % kAhead;
}

std::unique_ptr<item::Item> CAdvisorSeries::Craft(
    std::string_view key, const PrometheusMetric& line,
    const std::map<std::string, model::Pod>& pods,
    const std::map<std::string, model::K8sController>& roots) {
  // Where the label block ends is not known here, so a series made this way is parsed in full
  // until CraftLineIn records the position.
  return CraftParsed(key, line, pods, roots, std::string::npos);
}

Result<std::unique_ptr<item::Item>> CAdvisorSeries::CraftLine(
    std::string_view line, const std::map<std::string, model::Pod>& pods,
    const std::map<std::string, model::K8sController>& roots,
    const std::function<void(std::string_view)>& skipped) {
  // Epoch 0 stands for a line outside any scrape: KnownItem then looks the pod up each time and
  // reads the clock itself, so the empty time is not used. The `catalogued` argument is true, so
  // no check is made: callers must pass only lines of catalogued metrics, since CraftParsed reads
  // the catalogue entry without testing that it exists.
  return CraftLineIn(line, pods, roots, skipped, 0, WallTime(), true, false);
}

CAdvisorSeries::Scrape::Scrape(CAdvisorSeries& series,
                               const std::map<std::string, model::Pod>& pods,
                               const std::map<std::string, model::K8sController>& roots,
                               std::function<void(std::string_view piece)> skipped)
    : series_(series),
      pods_(pods),
      roots_(roots),
      skipped_(std::move(skipped)),
      began_(series.view_.clock->Now()) {
  std::lock_guard lock(series.mu_);
  // A new number for each scrape makes the pod answers stored by earlier ones out of date. The
  // first scrape to come holds the cache; one that overlaps it gets `holds_` false and locks for
  // each line instead.
  epoch_ = ++series.scrapes_;
  holds_ = !series.held_;
  series.held_ = true;
}

CAdvisorSeries::Scrape::~Scrape() {
  // Only the scrape that holds the cache may release it; one that overlapped it must leave the
  // flag alone.
  if (!holds_) return;
  std::lock_guard lock(series_.mu_);
  series_.held_ = false;
  // Catches up on the sweep that Sweep put off, under the same lock that ended the hold, so no new
  // scrape can take the cache in between.
  if (series_.sweep_due_) {
    series_.sweep_due_ = false;
    series_.SweepLocked();
  }
}

Result<std::unique_ptr<item::Item>> CAdvisorSeries::Scrape::Line(std::string_view line) {
  if (line.starts_with("# ")) return nullptr;
  return series_.CraftLineIn(line, pods_, roots_, skipped_, epoch_, began_, false, holds_);
}

std::unique_ptr<item::Item> CAdvisorSeries::Scrape::LineAt(std::string_view text, size_t& length) {
  length = 0;
  // A scrape that does not hold the cache reads its known series' lines under the lock, in Line.
  if (holds_) {
    // A length other than zero means that the line was taken, even if no item came of it because
    // its pod is unknown.
    auto made = series_.KnownLineAt(text, pods_, epoch_, began_, length);
    if (length != 0) {
      ++in_one_pass_;
      return made;
    }
  }
  // A line that gives nothing is taken here, when it ends within `text` and within the longest
  // line read: the lines of metrics outside the catalogue cost only the look at their name.
  const void* nl = std::memchr(text.data(), '\n', std::min(text.size(), kMaxLineBytes + 1));
  // No line feed near enough: the line is cut off by the end of the text or is too long. ReadLines
  // decides which, and reads on or ends.
  if (nl == nullptr) return nullptr;
  const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - text.data());
  std::string_view line(text.data(), end);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // The line names a catalogued metric but could not be read in one pass: its series is new or out
  // of order, or its numbers are not plain integers. The length stays 0, so ReadLines passes the
  // line to Line.
  if (!line.starts_with("# ") && NamesCAdvisorMetric(line)) return nullptr;
  length = end + 1;
  return nullptr;
}

// Records the series of the current line and starts loading those expected next. Null, for a line
// whose series is not cached yet, breaks the chain, so that no `next` link is learnt across the
// gap.
void CAdvisorSeries::Saw(Bucket* b) {
  last_ = b;
  if (b != nullptr) {
    NoteAhead(b);
    Prefetch(*b);
  }
}

// Reads a line in one pass if it belongs to the series expected next. If the label block ends at
// 10 and " 5 17" with a line feed follows, the line feed is at 5 from there and the length is 16.
// On any mismatch the length stays untouched and nothing is recorded, so the line can still take
// the full path. Only for a scrape that holds the cache, as nothing is locked here.
std::unique_ptr<item::Item> CAdvisorSeries::KnownLineAt(
    std::string_view text, const std::map<std::string, model::Pod>& pods, uint64_t epoch,
    WallTime now, size_t& length) {
  Bucket* b = NextSeries();
  if (b == nullptr || b->label_end == std::string::npos || !b->metric || !StartsWithKey(text, *b)) {
    return nullptr;
  }
  double value = 0;
  int64_t ts = 0;
  const size_t nl =
      samples_.ReadToLineEnd({text.data() + b->label_end, text.size() - b->label_end}, value, ts);
  // A line over the limit is refused although it could be read, so that ReadLines ends there as it
  // does for any other sink.
  if (nl == std::string_view::npos || b->label_end + nl > kMaxLineBytes) return nullptr;
  length = b->label_end + nl + 1;
  Saw(b);
  // KnownItem wants a lock it can release before logging; this one owns nothing, as the scrape
  // reads without the mutex.
  std::unique_lock<std::mutex> unlocked;
  return KnownItem(*b, value, ts, pods, epoch, now, unlocked);
}

// Makes the item of a series whose labels are already known. The first series of a pod in a scrape
// looks it up in the pod map and leaves the answer in the shared PodSeen; the pod's other series
// in that scrape reuse it. At epoch 0 the answer is never reused.
std::unique_ptr<item::Item> CAdvisorSeries::KnownItem(Bucket& b, double value, int64_t ts,
                                                      const std::map<std::string, model::Pod>& pods,
                                                      uint64_t epoch, WallTime now,
                                                      std::unique_lock<std::mutex>& lock) {
  PodSeen& pod = *b.pod;
  bool known;
  if (epoch != 0 && pod.epoch == epoch) {
    known = pod.known;
  } else {
    known = pods.contains(pod.id);
    pod.epoch = epoch;
    pod.known = known;
  }
  if (!known) {
    // Copied before the lock is released: from then on a sweep may erase the bucket and with it
    // the PodSeen.
    const std::string pod_id = pod.id;
    if (lock.owns_lock()) lock.unlock();
    view_.logger->Trace("Pod ID: %q not found in pod map", pod_id);
    return nullptr;
  }
  // Reached only when the pod is known, so the series of a pod that has gone grow old and are
  // swept even while the endpoint still reports them.
  b.last_accessed = epoch != 0 ? now : view_.clock->Now();
  return std::unique_ptr<item::Item>(b.metric->Make(value, ItemTime(view_, ts)));
}

// Tries the series expected next, then the cache by key, and parses the whole line only when
// neither gives a ready series. `held` says that the calling scrape holds the cache, in which case
// the lock is not taken. The block ends before CraftParsed is called, because that locks the same
// non-recursive mutex.
Result<std::unique_ptr<item::Item>> CAdvisorSeries::CraftLineIn(
    std::string_view line, const std::map<std::string, model::Pod>& pods,
    const std::map<std::string, model::K8sController>& roots,
    const std::function<void(std::string_view)>& skipped, uint64_t epoch, WallTime now,
    bool catalogued, bool held) {
  std::string_view key;
  {
    // Only this scrape's thread changes the series while it holds the cache; the new series'
    // path below locks for its changes.
    std::unique_lock lock(mu_, std::defer_lock);
    if (!held) lock.lock();
    Bucket* b = nullptr;
    if (Bucket* next = NextSeries(); next != nullptr && StartsWithKey(line, *next)) {
      // The series after the one before, as in the scrape before: catalogued, since only
      // catalogued lines make series.
      b = next;
      key = line.substr(0, b->key.size());  // the line's own bytes: the bucket may be swept
    } else {
      // Returns before Saw, so lines outside the catalogue leave the last series as it is, and the
      // learnt order links catalogued lines across them.
      if (!catalogued && !InCAdvisorCatalogue(MetricNameOf(line))) return nullptr;
      key = SeriesKeyOf(line);
      if (auto it = buckets_.find(key); it != buckets_.end()) {
        b = &it->second;
        // Learns the order from this scrape: in the next one, the line after the last series is
        // tried against this bucket first, without a search.
        if (last_ != nullptr) last_->next = b;
      }
    }
    Saw(b);
    if (b != nullptr && b->label_end != std::string::npos && b->metric) {
      // The same key is the same name and label block, so what was read from them holds.
      double value = 0;
      int64_t ts = 0;
      // The value is read before the pod is checked, so a malformed number is an error even for an
      // unknown pod.
      if (auto parts = samples_.Read(line.substr(b->label_end), Split::kSingleSpace, value, ts);
          !parts) {
        return parts.error();
      }
      return KnownItem(*b, value, ts, pods, epoch, now, lock);
    }
  }
  // Known to be catalogued here: a series of the scrape before, or checked above.
  size_t label_end = std::string::npos;
  // A label piece without "=" has to be reported to `skipped` for every line. Such a line is
  // therefore not marked as clean, its label end is not stored, and it is parsed in full each
  // time.
  bool clean = true;
  auto m = ParsePrometheusLine(
      line, Split::kSingleSpace,
      [&](std::string_view piece) {
        clean = false;
        if (skipped) skipped(piece);
      },
      &label_end);
  if (!m) return m.error();
  // The label end is stored only if the key covers the whole block. In m{id="a} b"} 1 the first
  // "}" lies inside the value, so the key is 8 bytes long while the block ends at 12; the position
  // is dropped and such lines are always parsed.
  return CraftParsed(key, *m, pods, roots,
                     clean && label_end <= key.size() ? label_end : std::string::npos);
}

// Gives null, with a trace, when the line has no usable id or its pod is unknown. Otherwise it
// takes source map and attributes from the cached bucket, or builds the bucket first, and makes
// the item from them. Locks the mutex several times for short steps, so it must be called without
// it.
std::unique_ptr<item::Item> CAdvisorSeries::CraftParsed(
    std::string_view key, const PrometheusMetric& line,
    const std::map<std::string, model::Pod>& pods,
    const std::map<std::string, model::K8sController>& roots, size_t label_end) {
  auto& log = *view_.logger;
  auto id = line.Attributes.find("id");
  if (id == line.Attributes.end()) {
    log.Trace("'id' attribute not found for key: %s", key);
    return nullptr;
  }
  Regex::Groups groups;
  std::string pod_id, container_id;
  if (pod_id_re_->FindSubmatch(id->second, &groups)) {
    const int p = pod_id_re_->GroupIndex("pod_id");
    const int c = pod_id_re_->GroupIndex("container_id");
    // Index 0 is the whole match, so a named group has to be above it.
    if (p > 0 && groups[p]) pod_id = std::string(*groups[p]);
    if (c > 0 && groups[c]) container_id = std::string(*groups[c]);
  }
  if (pod_id.empty() || container_id.empty()) {
    log.Trace("Pod ID: %q or container ID: %q is empty for key: %s", pod_id, container_id, key);
    return nullptr;
  }
  auto pod = pods.find(pod_id);
  if (pod == pods.end()) {
    log.Trace("Pod ID: %q not found in pod map", pod_id);
    return nullptr;
  }
  const WallTime now = view_.clock->Now();
  std::shared_ptr<const Value> fq_map;
  std::shared_ptr<const TextMap> attributes;
  {
    // The two shared pointers are copied out, so they stay valid after the lock is released even
    // if the bucket is swept.
    std::lock_guard lock(mu_);
    if (auto it = buckets_.find(key); it != buckets_.end()) {
      it->second.last_accessed = now;
      // A bucket first made without this position gets it here, and from then on its lines can
      // take the short path.
      if (label_end != std::string::npos) it->second.label_end = label_end;
      fq_map = it->second.fq_map;
      attributes = it->second.attributes;
    }
  }
  if (!fq_map) {
    const model::Pod& p = pod->second;
    auto label = [&](std::string_view k) {
      auto it = line.Attributes.find(std::string(k));
      return it == line.Attributes.end() ? std::string() : it->second;
    };
    model::SourceDef def;
    def.Tag = parent_.Tag;
    def.Host = parent_.Host;
    def.Type = "K8s";
    def.PodNamespace = p.Namespace;
    def.PodName = p.Name;
    def.ContainerName = label("container");
    def.ContainerImage = label("image");
    TextMap labels;
    // A pod without a controlling owner gets no owner and none of the three controller labels.
    if (const auto* owner = model::ControllingOwner(p.OwnerReferences)) {
      def.PodOwner = owner->Kind + "/" + owner->Name;
      labels.Set("controllerName", owner->Name);
      auto root = roots.find(pod_id);
      // The root controller is preferred, for example the Deployment above a ReplicaSet. Without
      // one the direct owner stands in, with its name shortened for the logical name.
      labels.Set("controllerKind", root != roots.end() ? root->second.Kind : owner->Kind);
      labels.Set("controllerLogicalName",
                 root != roots.end() ? root->second.Name : model::TrimAfterLastDash(owner->Name));
    }
    // The prefixes keep the pod's own labels apart from the agent's: a pod label called "pod_id"
    // becomes "labels.pod_id" and cannot replace the real one set below.
    for (const auto& [k, v] : p.Labels) labels.Set(Sprintf("labels.%s", k), v);
    for (const auto& [k, v] : p.Annotations) labels.Set(Sprintf("annotations.%s", k), v);
    labels.Set("pod_id", pod_id);
    labels.Set("docker_id", container_id);
    Bucket bucket;
    bucket.fq_map = SourceMapOf(def, labels);
    bucket.attributes = std::make_shared<const TextMap>(
        ToTextMap(ObtainMetricAttributes(line, CAdvisorCatalogue(), "cadvisor")));
    bucket.last_accessed = now;
    bucket.pod = PodSeenOf(pod_id);
    bucket.label_end = label_end;
    if (auto e = CAdvisorCatalogue().find(line.Name); e != CAdvisorCatalogue().end()) {
      bucket.entry = &e->second;
      bucket.metric.emplace(
          item::MetricTemplate::WithSharedName(*view_.items, *bucket.fq_map, NameOf(e->second),
                                               e->second.convertedType, *bucket.attributes));
      std::lock_guard lock(mu_);
      // The first template made for a metric is kept, and templates of later series share with it.
      // The inner scope releases the mutex before it is locked again below.
      auto [first, made] = first_of_metric_.try_emplace(&e->second, *bucket.metric);
      if (!made) bucket.metric->ShareWith(first->second);
    }
    fq_map = bucket.fq_map;
    attributes = bucket.attributes;
    std::lock_guard lock(mu_);
    // Another thread may have added the same key since the look-up above; the newer bucket then
    // replaces it in the same node.
    auto [it, _] = buckets_.insert_or_assign(std::string(key), std::move(bucket));
    Bucket& b = it->second;
    // Views the map's own copy of the key, since the caller's view points into the line and ends
    // with it. It has to be set after the insertion.
    b.key = it->first;
    b.braced = false;
    if (b.entry != nullptr) {
      const std::string& name = CAdvisorCatalogue().find(line.Name)->first;
      // StartsWithKey relies on these conditions: a label block in the key, and a name long enough
      // to fill the head. Other series are still found by key, only without the quick comparison.
      if (b.key.starts_with(name) && b.key.find('}') != std::string::npos &&
          name.size() >= sizeof(b.head)) {
        b.braced = true;
        std::memcpy(b.head.data(), b.key.data(), sizeof(b.head));
        b.name = name;
        const std::string_view labels = b.key.substr(name.size());
        // Metrics of one container often carry the same label text, so their buckets share one
        // string. The map holds it weakly, and an expired entry is filled again.
        auto& shared = label_blocks_.try_emplace(std::string(labels)).first->second;
        b.label_block = shared.lock();
        if (!b.label_block) {
          b.label_block = std::make_shared<const std::string>(labels);
          shared = b.label_block;
        }
        b.labels = *b.label_block;
      }
    }
  }
  // The first line of a series and lines parsed in full get their item here, without the template,
  // from the same source map, name, type and attributes.
  const auto& entry = CAdvisorCatalogue().find(line.Name)->second;
  return view_.items->CreateMetricItemWithTime(*fq_map, entry.convertedName, entry.convertedType,
                                               *attributes, line.Value,
                                               ItemTime(view_, line.Timestamp));
}

// ---------------------------------------------------------------------------------------------
// Tailer

Tailer::Tailer(MetricsView view, TailerParams params,
               std::vector<std::unique_ptr<MetricCollector>> collectors)
    : view_(std::move(view)), params_(std::move(params)), collectors_(std::move(collectors)) {}

// Does nothing when Stop was called before. Otherwise the task, which works on this object, is
// ended before the members go.
Tailer::~Tailer() { (void)Stop(Background()); }

// One collector that cannot be made fails the whole tailer, and those already made stop their
// clients as the vector is destroyed. With all three excluded the tailer runs without collectors
// and sends nothing.
Result<std::shared_ptr<Tailer>> NewTailer(const MetricsView& view, TailerParams params) {
  std::vector<std::unique_ptr<MetricCollector>> collectors;
  for (std::string_view type : {"cadvisor", "kubelet", "node_exporter"}) {
    if (params.SourceDefinition.K8sMetricsExclude.contains(std::string(type))) {
      view.logger->Debug("Since %s collector added into exclude list, it is skipped.", type);
      continue;
    }
    auto made = NewCollector(view, type, params);
    if (!made) return Errorf("failed to create collector: %s, err: %v", type, made.error());
    collectors.push_back(std::move(*made));
  }
  return std::make_shared<Tailer>(view, std::move(params), std::move(collectors));
}

// The tailer must be owned by a shared_ptr, as shared_from_this needs one. Every collector is
// tried even after one fails, and the errors are joined. `running_` stays set after such a
// failure, so a later Stop still stops the collectors that did start.
Result<void> Tailer::Start(const Context& ctx) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return {};
  if (view_.health) view_.health->Register(Name(), shared_from_this());
  std::vector<Error> failed;
  for (auto& c : collectors_) {
    if (auto s = c->Start(ctx); !s) {
      failed.push_back(Errorf("failed to start collector: %s, err: %v", c->Name(), s.error()));
    }
  }
  if (!failed.empty()) {
    multierr::Error all;
    for (const auto& f : failed) all.Append(f);
    return Errorf("failed to start some collectors, err: %v", *all.ErrorOrNil());
  }
  auto ticker = view_.clock->NewTicker(params_.CollectionInterval);
  if (!ticker) return ticker.error();
  // The first collection comes one interval after the start, not at once. Collections run on this
  // one task, so they do not overlap.
  task_ = StartNamedTask(Name(), [this, t = std::shared_ptr<Ticker>(std::move(*ticker))] {
    while (true) {
      std::optional<WallTime> at;
      std::optional<int> s;
      if (Select({RecvCase(t->C(), at), RecvCase(stop_, s)}) != 0) break;
      CollectOnce();
    }
    t->Stop();
  });
  view_.logger->Debug("%s started", Name());
  return {};
}

// A collector that fails is logged and left out of this round, and the others' items still go
// through. The node is not called when there are no items at all.
void Tailer::CollectOnce() {
  item::Items all;
  for (auto& c : collectors_) {
    auto got = c->Collect();
    if (!got) {
      view_.logger->Warn("Failed to collect from collector: %s, err: %v", c->Name(), got.error());
      continue;
    }
    for (auto& i : *got) all.push_back(std::move(i));
  }
  if (all.empty()) return;
  // A collection goes to the node in one batch it owns, each item given up: they are freed when
  // the call returns, unless whatever keeps one (the item buffer) takes it.
  for (auto& i : all) i->GiveUp();
  (void)params_.Node->ProcessOwned(Background(), all);
}

Result<void> Tailer::Stop(const Context& deadline) {
  bool expected = true;
  if (!running_.compare_exchange_strong(expected, false)) return {};
  // Start can fail before it makes the task, and then there is nothing to join. The task looks at
  // the channel only between collections, so the join waits for one in progress. It must come
  // before the collectors are stopped, which the task would otherwise still be using.
  if (task_.joinable()) {
    stop_.Close();
    task_.Join();
  }
  std::vector<Error> failed;
  for (auto& c : collectors_) {
    if (auto s = c->Stop(deadline); !s) {
      failed.push_back(Errorf("failed to stop collector: %s, err: %v", c->Name(), s.error()));
    }
  }
  if (!failed.empty()) {
    multierr::Error all;
    for (const auto& f : failed) all.Append(f);
    return Errorf("failed to stop some collectors, err: %v", *all.ErrorOrNil());
  }
  if (view_.health) view_.health->Deregister(Name());
  view_.logger->Debug("%s stopped", Name());
  return {};
}

// The status is OK whether or not the tailer runs; only the "running" metric tells the two apart.
fq::Health Tailer::Health() {
  fq::Health h;
  h.Status = std::string(kHealthOK);
  h.Metrics.Set("running", Value(running_.load()));
  h.Metrics.Set("component", Value("tailer"));
  return h;
}

Result<void> RegisterMetricsInput(Registry<GraphInputMaker>& table) {
  return table.Register(
      "K8sMetrics", [](const GraphInputRequest& req) -> Result<std::shared_ptr<ingest::Tailer>> {
        TailerParams params;
        params.SourceDefinition = req.source;
        params.IP = runtime::GetHostIP();
        params.Node = req.node;
        // An interval left unset becomes 60 s. One that is zero or negative is replaced by the
        // same value below, after a warning that still shows the configured one.
        params.CollectionInterval =
            req.source.StatCollectionInterval.value_or(std::chrono::seconds(60));
        if (params.CollectionInterval <= Duration::zero()) {
          req.runtime.Logger().Warn("%s: collection interval %v is not positive, using %v",
                                    kTailerName, params.CollectionInterval,
                                    std::chrono::seconds(60));
          params.CollectionInterval = std::chrono::seconds(60);
        }
        auto made = NewTailer(MetricsView::From(req.runtime), std::move(params));
        if (!made) return std::unexpected(made.error());
        return std::shared_ptr<ingest::Tailer>(std::move(*made));
      });
}

}  // namespace fq::graph::inputs::k8smetrics
