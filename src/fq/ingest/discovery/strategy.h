// How watchers find the concrete sources behind a source template (a glob, a container or pod
// filter): a strategy lists the items that exist now, fills a copy of the template for one item
// and gives the item's attributes. The watcher diffs listings by item ID.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fq/base/error.h"
#include "fq/model/source_def.h"

namespace fq::ingest::discovery {

using AttributeMap = std::map<std::string, std::string>;

// One discovered thing. The same thing has the same ID on every listing; no two items of one
// listing share an ID.
class WatchItem {
 public:
  virtual ~WatchItem() = default;
  virtual std::string ID() const = 0;
};
using WatchItems = std::vector<std::shared_ptr<const WatchItem>>;

// The very same item objects in the same order: a strategy hands its last listing's items again
// when nothing changed (the file strategy does), so a watcher whose last listing made a source
// of every item has nothing to add or remove.
inline bool SameItems(const WatchItems& a, const WatchItems& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].get() != b[i].get()) return false;
  }
  return true;
}

struct ItemAttributes {
  AttributeMap custom;          // the source's tags
  AttributeMap logical_source;  // what names the logical source
  AttributeMap hidden;          // for enrichment, never shown as tags
};

// Called from one task at a time.
class Strategy {
 public:
  virtual ~Strategy() = default;
  // Three empty maps for an item of another strategy.
  virtual ItemAttributes GetCustomAttributes(const WatchItem& item) = 0;
  // Every item that exists now. An error means this listing failed and nothing should change.
  virtual Result<WatchItems> List() = 0;
  virtual std::string Name() const = 0;
  // Writes the item's concrete fields into `def`, a fresh copy of the template.
  virtual void PopulateSrcDef(model::SourceDef& def, const WatchItem& item) = 0;
  virtual void Stop() = 0;
};

}  // namespace fq::ingest::discovery
