#include "fq/archive/paths.h"

#include <map>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::archive {
namespace {

using Getter = std::string (archive::ArchivePayload::*)() const;

OrderFn Constant(std::string text) {
  return [text = std::move(text)](const archive::ArchivePayload&) { return text; };
}

OrderFn FromRecord(Getter get) {
  return [get](const archive::ArchivePayload& p) { return PathSegment((p.*get)()); };
}

const std::map<std::string, Getter, std::less<>>& FirstGenerationGetters() {
  using P = archive::ArchivePayload;
  static const std::map<std::string, Getter, std::less<>> m = {
      {"Tag", &P::GetTag},
      {"Host", &P::GetHost},
      {"ECSCluster", &P::GetECSCluster},
      {"ECSContainerName", &P::GetECSContainerName},
      {"ECSTaskFamily", &P::GetECSTaskFamily},
      {"ECSTaskVersion", &P::GetECSTaskVersion},
      {"K8sNamespace", &P::GetK8sNamespace},
      {"K8sControllerKind", &P::GetK8sControllerKind},
      {"K8sControllerLogicalName", &P::GetK8sControllerLogicalName},
      {"K8sPodName", &P::GetK8sPodName},
      {"K8sContainerName", &P::GetK8sContainerName},
      {"K8sContainerImage", &P::GetK8sContainerImage},
      {"DockerContainerName", &P::GetDockerContainerName},
      {"DockerImageName", &P::GetDockerImageName},
  };
  return m;
}

std::string_view KeyAfter(std::string_view name, std::string_view prefix) {
  name.remove_prefix(prefix.size());
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  return name;
}

}  // namespace

std::string PathSegment(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) continue;
    out.push_back(c == '/' || c == '\\' ? '_' : c);
  }
  if (out == "." || out == "..") return "_";
  return out;
}

OrderFn SharedOrderFn(std::string_view name) {
  if (name.starts_with("OtherTags")) {
    // "OtherTags.team" reads "team"; "OtherTags" followed directly by more reads the whole name.
    std::string key(name.starts_with("OtherTags.") ? KeyAfter(name, "OtherTags") : name);
    return [key](const archive::ArchivePayload& p) {
      const auto tags = p.GetOtherTags();
      auto it = tags.find(key);
      return it == tags.end() ? std::string() : PathSegment(it->second);
    };
  }
  if (name.starts_with("LogFields")) {
    std::string key(name.starts_with("LogFields.") ? KeyAfter(name, "LogFields") : name);
    return [key](const archive::ArchivePayload& p) {
      const auto fields = p.GetLogFields();
      auto it = fields.find(key);
      return it == fields.end() ? std::string() : PathSegment(it->second);
    };
  }
  if (name.ends_with("Minute")) {
    size_t digits = 0;
    while (digits < name.size() && ascii::IsDigit(name[digits])) ++digits;
    if (digits > 0) return Constant("{MINUTE:" + std::string(name.substr(0, digits)) + "}");
  }
  return nullptr;
}

OrderingFuncs PrepareOrderingFuncs(const std::vector<std::string>& names) {
  OrderingFuncs out;
  for (const auto& name : names) {
    OrderFn fn;
    if (name == "Year") {
      fn = Constant("{YEAR}");
    } else if (name == "Month") {
      fn = Constant("{MONTH}");
    } else if (name == "Day") {
      fn = Constant("{DAY}");
    } else if (name == "Hour") {
      fn = Constant("{HOUR}");
    } else if (auto it = FirstGenerationGetters().find(name);
               it != FirstGenerationGetters().end()) {
      fn = FromRecord(it->second);
    } else {
      fn = SharedOrderFn(name);
    }
    if (fn) {
      out.Funcs.push_back(std::move(fn));
    } else {
      out.Unknown.push_back(name);
    }
  }
  return out;
}

std::string GetArchiveLogPayloadPath(const archive::ArchivePayload& record,
                                     const std::vector<OrderFn>& funcs, std::string_view format) {
  if (format.empty() || funcs.empty()) {
    return "{YEAR}/{MONTH}/{DAY}/{HOUR}/" + PathSegment(record.GetTag());
  }
  std::vector<std::string> values;
  values.reserve(funcs.size());
  for (const auto& fn : funcs) {
    std::string v = fn(record);
    values.push_back(v.empty() ? std::string("no_value") : std::move(v));
  }
  std::vector<fmt_internal::Arg> args;
  args.reserve(values.size());
  for (const auto& v : values) args.push_back(fmt_internal::MakeArg(v));
  std::string out;
  fmt_internal::FormatTo(out, format, args);
  return out;
}

}  // namespace fq::archive
