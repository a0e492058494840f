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

class ConfTestFileStrategy final : public Strategy {
 public:
  ConfTestFileStrategy(std::shared_ptr<runtime::Logger> logger, const model::SourceDef& source);
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  // "FileWatcher:<path>"
  std::string Name() const override { return name_; }
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
  void Stop() override {}

 private:
  std::shared_ptr<runtime::Logger> logger_;
  std::string name_;
  std::string glob_path_;
  AttributeMap predefined_;
};

class ConfTestDockerStrategy final : public Strategy {
 public:
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  // "DockerWatcher-incl:<includes>-excl:<excludes>"
  std::string Name() const override { return name_; }
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
  void Stop() override {}

 private:
  friend Result<std::shared_ptr<Strategy>> NewConfTestDockerStrategy(
      std::shared_ptr<runtime::Logger>, const model::SourceDef&);
  std::shared_ptr<runtime::Logger> logger_;
  std::string name_;
  AttributeMap predefined_;
  std::unique_ptr<text::filter::Filter> filter_;
};

class ConfTestEcsStrategy final : public Strategy {
 public:
  ItemAttributes GetCustomAttributes(const WatchItem& item) override;
  Result<WatchItems> List() override;
  // "ECSWatcher-incl:<includes>-excl:<excludes>"
  std::string Name() const override { return name_; }
  void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) override;
  void Stop() override {}

 private:
  friend Result<std::shared_ptr<Strategy>> NewConfTestEcsStrategy(
      std::shared_ptr<runtime::Logger>, const model::SourceDef&);
  std::shared_ptr<runtime::Logger> logger_;
  std::string name_;
  AttributeMap predefined_;
  std::unique_ptr<text::filter::Filter> filter_;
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
