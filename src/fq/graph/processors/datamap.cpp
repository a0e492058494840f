/*
 * Splits dotted paths into keys and list indices, then walks a value tree along them to read, set
 * or delete one entry. All three operations share SplitPath, but they differ on a step that does
 * not fit: reading gives nothing, setting builds missing maps or reports an error, and deleting
 * ignores what is absent.
 */
#include "fq/graph/processors/datamap.h"

#include "fq/base/format.h"
#include "fq/base/number_text.h"

namespace fq::graph::processors {
namespace {

// Needs brackets around at least one character, so "[]" is no index, and neither is "[x]";
// SplitPath then keeps such text as a plain key.
std::optional<int64_t> ParseIndex(std::string_view s) {
  if (s.size() < 3 || s.front() != '[' || s.back() != ']') return std::nullopt;
  return number::ParseInt(s.substr(1, s.size() - 2)).opt();
}

Error Unsupported(const Value& v) { return Errorf("unsupported data type: %s", v.TypeName()); }
Error OutOfRange(int64_t i) { return Errorf("the index %+v for nested list is out of range", i); }

}  // namespace

std::vector<PathValue> SplitPath(std::string_view path) {
  std::vector<PathValue> out;
  std::string current;
  auto flush = [&] {
    // Empty segments vanish, so "a..b" and ".a.b." both split into a and b.
    if (current.empty()) return;
    PathValue seg;
    if (auto idx = ParseIndex(current)) {
      seg.is_index = true;
      seg.Index = *idx;
    } else {
      seg.Path = current;
    }
    out.push_back(std::move(seg));
    current.clear();
  };
  for (size_t i = 0; i < path.size(); ++i) {
    // Must be tested before the plain dot, or the escape would split the key: "a/.b.c" gives "a.b"
    // and "c". A slash before any other character is kept as it is.
    if (path[i] == '/' && i + 1 < path.size() && path[i + 1] == '.') {
      current.push_back('.');
      ++i;
    } else if (path[i] == '.') {
      flush();
    } else {
      current.push_back(path[i]);
    }
  }
  flush();
  return out;
}

std::optional<Value> ExtractValueFromDataMap(std::string_view path, const ValueMap& data) {
  auto segments = SplitPath(path);
  if (segments.empty()) return std::nullopt;
  const Value* cur = nullptr;
  const ValueMap* top = &data;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    // Only the first step starts from the map itself; from the second on, cur has been set by the
    // step before.
    if (i > 0 && cur->IsNull()) return std::nullopt;
    if (seg.is_index) {
      // The top is a map, so a path cannot open with an index here.
      if (i == 0) return std::nullopt;
      if (const ValueList* l = cur->AsList()) {
        if (seg.Index < 0 || seg.Index >= static_cast<int64_t>(l->size())) return std::nullopt;
        cur = &(*l)[static_cast<size_t>(seg.Index)];
        continue;
      }
      if (const TextList* l = cur->AsTextList()) {
        if (seg.Index < 0 || seg.Index >= static_cast<int64_t>(l->size())) return std::nullopt;
        // A text list holds plain strings, so nothing can follow its index.
        if (i + 1 != segments.size()) return std::nullopt;
        return Value((*l)[static_cast<size_t>(seg.Index)]);
      }
      return std::nullopt;
    }
    // Generic maps are tried first; a text map can only supply the last step, because its values
    // are strings.
    const ValueMap* m = i == 0 ? top : cur->AsMap();
    if (m != nullptr) {
      cur = m->Find(seg.Path);
      if (cur == nullptr) return std::nullopt;
      continue;
    }
    if (const TextMap* tm = cur->AsTextMap()) {
      const std::string* s = tm->Find(seg.Path);
      if (s == nullptr || i + 1 != segments.size()) return std::nullopt;
      return Value(*s);
    }
    return std::nullopt;
  }
  return *cur;
}

// Walks down with map as the place to store and cur as the container last reached. Setting "a.b"
// in an empty map first stores an empty map under a, then b inside it. Missing containers are made
// as maps even before an index, so "a.[2]" there stores the value under the empty key of a.
Result<void> UpsertDataFromDataMap(ValueMap& data, std::string_view path, Value value) {
  if (!path.empty() && path.find_first_of("./") == std::string_view::npos) {
    // One segment, the usual path: its key at the top (an index there names the empty key).
    data.Set(ParseIndex(path) ? std::string_view() : path, std::move(value));
    return {};
  }
  auto segments = SplitPath(path);
  if (segments.empty()) return {};
  ValueMap* map = &data;
  Value* cur = nullptr;  // the container being walked when it is not the top map
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    const bool last = i + 1 == segments.size();
    if (cur != nullptr) {
      if (cur->IsMap()) {
        map = cur->MutableMap();
      } else if (cur->IsList()) {
        ValueList* list = cur->MutableList();
        // A key used on a list counts as index 0.
        const int64_t idx = seg.is_index ? seg.Index : 0;
        if (idx < 0) return std::unexpected(OutOfRange(idx));
        if (last) {
          // Only the last step may grow the list: index 2 on a list of one resizes it to three. An
          // index past the end in the middle of a path is an error instead.
          if (idx >= static_cast<int64_t>(list->size())) list->resize(static_cast<size_t>(idx) + 1);
          (*list)[static_cast<size_t>(idx)] = std::move(value);
          return {};
        }
        if (idx >= static_cast<int64_t>(list->size())) return std::unexpected(OutOfRange(idx));
        Value& element = (*list)[static_cast<size_t>(idx)];
        // A null element, such as one left by growing the list, becomes a map so that the walk can
        // go on.
        if (element.IsNull()) element = Value(ValueMap{});
        cur = &element;
        continue;
      } else {
        return std::unexpected(Unsupported(*cur));
      }
    }
    const std::string key = seg.is_index ? std::string() : seg.Path;
    if (last) {
      map->Set(key, std::move(value));
      return {};
    }
    Value* next = map->Find(key);
    if (next == nullptr) {
      map->Set(key, Value(ValueMap{}));
      // Looked up again to get a pointer to the stored map, not to the temporary passed in.
      next = map->Find(key);
    }
    cur = next;
  }
  return {};
}

// Unlike setting, the root may itself be a list, so "[1]" removes its second element. An empty
// path removes nothing.
Result<void> DeleteDataFromDataMap(Value& data, std::string_view path, runtime::Logger* logger) {
  if (!data.IsMap() && !data.IsList()) return std::unexpected(Unsupported(data));
  auto segments = SplitPath(path);
  Value* cur = &data;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto& seg = segments[i];
    const bool last = i + 1 == segments.size();
    if (cur->IsMap()) {
      ValueMap* m = cur->MutableMap();
      const std::string key = seg.is_index ? std::string() : seg.Path;
      Value* next = m->Find(key);
      if (next == nullptr) return {};
      if (last) {
        (void)m->Take(key);
        return {};
      }
      // Checked before descending, so that a cur which is not a map must be a list on the next
      // round.
      if (!next->IsMap() && !next->IsList()) return std::unexpected(Unsupported(*next));
      cur = next;
      continue;
    }
    ValueList* l = cur->MutableList();
    const int64_t idx = seg.is_index ? seg.Index : 0;
    const bool inside = idx >= 0 && idx < static_cast<int64_t>(l->size());
    if (last) {
      if (!inside) {
        if (logger)
          logger->Warn("can not delete from an index that doesn't exist. index: %+v", idx);
        return {};
      }
      // Later elements move down by one, so indices taken before this call no longer match.
      l->erase(l->begin() + idx);
      return {};
    }
    if (!inside) return {};
    Value& element = (*l)[static_cast<size_t>(idx)];
    if (!element.IsMap() && !element.IsList()) return std::unexpected(Unsupported(element));
    cur = &element;
  }
  return {};
}

}  // namespace fq::graph::processors
