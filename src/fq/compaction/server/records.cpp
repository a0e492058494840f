/*
 * Turns file items into the checkpoint's JSON text and back, and into a log line. Encoder and
 * decoder meet only in the key names, so a name changed on one side reads back as empty or 0
 * without an error. A wrong shape or an unreadable time, by contrast, fails the whole decode.
 */
#include "fq/compaction/server/records.h"

#include "fq/base/format.h"
#include "fq/codec/json.h"
#include "fq/model/masking.h"

namespace fq::compaction::server {
namespace {

// The caller can't tell a missing key from a value that gives no text: both come back as an empty
// string.
std::string TextAt(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v == nullptr) return {};
  auto t = v->AsText();
  return t ? std::string(*t) : std::string();
}

int64_t NumberAt(const ValueMap& m, std::string_view key) {
  const Value* v = m.Find(key);
  if (v == nullptr) return 0;
  // The integer form is tried first because a double holds whole numbers exactly only up to 2^53.
  if (auto s = v->WidenSigned()) return *s;
  // The cast cuts towards zero: 12.9 becomes 12.
  if (auto f = v->AsFloat64()) return static_cast<int64_t>(*f);
  return 0;
}

}  // namespace

std::string FileItem::String() const {
  return Sprintf(
      "{APIKey:%s FilePath:%s CreationTime:%s DestKey:%s DestPath:%s RawDataLen:%d "
      "LastCheckpointLen:%d LastCheckpointSize:%d}",
      model::MaskAPIKey(APIKey), FilePath, codec::FormatTime(CreationTime),
      MaskedDestinationKey(DestKey, APIKey), DestPath, RawDataLen, LastCheckpointLen,
      LastCheckpointSize);
}

std::string EncodeFileItems(const std::vector<FileItem>& items) {
  std::string out;
  {
    codec::JsonWriter w(out);
    w.BeginArray();
    for (const FileItem& f : items) {
      w.BeginObject();
      w.Key("APIKey");
      // Written unmasked, unlike in String(): the decoder has to get the real key back.
      w.String(f.APIKey);
      w.Key("FilePath");
      w.String(f.FilePath);
      w.Key("CreationTime");
      w.Time(f.CreationTime);
      w.Key("DestKey");
      w.String(f.DestKey);
      w.Key("DestPath");
      w.String(f.DestPath);
      w.Key("RawDataLen");
      w.Int(f.RawDataLen);
      w.Key("LastCheckpointLen");
      w.Int(f.LastCheckpointLen);
      w.Key("LastCheckpointSize");
      w.Int(f.LastCheckpointSize);
      w.EndObject();
    }
    // The block ends the writer's life before `out` is returned.
    w.EndArray();
  }
  return out;
}

Result<std::vector<FileItem>> DecodeFileItems(std::string_view json) {
  auto parsed = ParseJson(json, codec::JsonReadOptions{.keep_integers = true});
  if (!parsed) return parsed.error();
  std::vector<FileItem> out;
  if (parsed->IsNull()) return out;
  const ValueList* list = parsed->AsList();
  if (list == nullptr) return Errorf("json: cannot unmarshal %s into a list of file items",
                                     ValueKindName(parsed->Kind()));
  for (const Value& v : *list) {
    const ValueMap* m = v.AsMap();
    // One bad element discards the items decoded before it, so a caller never gets part of a list.
    if (m == nullptr) {
      return Errorf("json: cannot unmarshal %s into a file item", ValueKindName(v.Kind()));
    }
    FileItem f;
    f.APIKey = TextAt(*m, "APIKey");
    f.FilePath = TextAt(*m, "FilePath");
    // An absent or empty time is accepted and leaves the clock's epoch; only text that doesn't
    // parse is an error.
    if (auto t = TextAt(*m, "CreationTime"); !t.empty()) {
      auto parsed_time = codec::ParseTime(t);
      if (!parsed_time) return Errorf("invalid CreationTime %q, err: %v", t, parsed_time.error());
      f.CreationTime = *parsed_time;
    }
    f.DestKey = TextAt(*m, "DestKey");
    f.DestPath = TextAt(*m, "DestPath");
    f.RawDataLen = NumberAt(*m, "RawDataLen");
    f.LastCheckpointLen = NumberAt(*m, "LastCheckpointLen");
    f.LastCheckpointSize = NumberAt(*m, "LastCheckpointSize");
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace fq::compaction::server
