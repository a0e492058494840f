// The file, Docker and ECS strategies of configuration-test mode: the names, source
// definitions and attributes of their production strategies over one canned item each, with no
// file system or container engine behind them.
//
//   File:   "/etc/nginx/sites-available/access.log", its glob path the template's Path
//   Docker: container "9cd87474be90" named "ubuntu", image "ubuntu:latest", listed only when
//           the template's Containers rules let it through
//   ECS:    container "4895035903" named "name1", "name2", image "busybox", labels key1, key2
#pragma once

#include <memory>

#include "fq/ingest/discovery/container_attributes.h"
#include "fq/ingest/discovery/file_strategy.h"
#include "fq/runtime/logger.h"
#include "fq/text/filter/filter.h"

namespace fq::ingest::discovery {

// What every canned strategy keeps: its name, its logger and the template's predefined
// attributes; it holds nothing to stop.
class CannedStrategy : public Strategy {
 public:
  CannedStrategy(std::shared_ptr<runtime::Logger> logger, std::string name,
                 AttributeMap predefined);
  std::string Name() const override { return name_; }
  void Stop() override {}

 protected:
  std::shared_ptr<runtime::Logger> logger_;  // never null: the default logger when none is given
  std::string name_;
  AttributeMap predefined_;
};

class ConfTestFileStrategy final : public CannedStrategy {
 public:
  // "FileWatcher:<path>"
  ConfTestFileStrategy(std::shared_ptr<runtime::Logger> logger, const model::SourceDef& source);
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;

 private:
  std::string glob_path_;
};

// A canned container, listed only when the template's Containers rules let it through.
class CannedContainerStrategy : public CannedStrategy {
 public:
  CannedContainerStrategy(std::shared_ptr<runtime::Logger> logger, std::string name,
                          AttributeMap predefined, std::unique_ptr<text::filter::Filter> filter)
      : CannedStrategy(std::move(logger), std::move(name), std::move(predefined)),
        filter_(std::move(filter)) {}

 protected:
  std::unique_ptr<text::filter::Filter> filter_;
};

// "DockerWatcher-incl:<includes>-excl:<excludes>"
class ConfTestDockerStrategy final : public CannedContainerStrategy {
 public:
  using CannedContainerStrategy::CannedContainerStrategy;
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
};

// "ECSWatcher-incl:<includes>-excl:<excludes>"
class ConfTestEcsStrategy final : public CannedContainerStrategy {
 public:
  using CannedContainerStrategy::CannedContainerStrategy;
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
};

// Never fails.
Result<std::shared_ptr<Strategy>> NewConfTestFileStrategy(std::shared_ptr<runtime::Logger> logger,
                                                          const model::SourceDef& source);
// A Containers rule text that does not build fails them, as it fails the production ones.
Result<std::shared_ptr<Strategy>> NewConfTestDockerStrategy(
    std::shared_ptr<runtime::Logger> logger, const model::SourceDef& source);
Result<std::shared_ptr<Strategy>> NewConfTestEcsStrategy(std::shared_ptr<runtime::Logger> logger,
                                                         const model::SourceDef& source);

}  // namespace fq::ingest::discovery
