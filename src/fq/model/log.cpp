#include "fq/model/log.h"

namespace fq::model {

std::string_view Message::Bytes() const {
  if (auto line = Line.AsBytesView()) return *line;
  return {reinterpret_cast<const char*>(Data.data()), Data.size()};
}

uint64_t Message::Size() const {
  return CustomSize > 0 ? static_cast<uint64_t>(CustomSize) : Bytes().size();
}

Message Message::Copy() const { return *this; }

Log Log::Copy() const {
  Log out;
  CopyAllButRaw(out);
  out.RawData = RawData;
  return out;
}

// The line's bytes are taken as given, never copied first: a split line makes one child per
// piece, and copying the whole parent into each of them would cost the line's length per piece.
Log Log::CopyWithRawData(std::vector<uint8_t> raw) const {
  Log out;
  CopyAllButRaw(out);
  out.RawData = std::move(raw);
  return out;
}

void Log::CopyTo(Log& target) const {
  CopyAllButRaw(target);
  target.RawData = RawData;
}

void Log::CopyAllButRaw(Log& target) const {
  target.SourceID = SourceID;
  target.Timestamp = Timestamp;
  target.OriginalByteSize = OriginalByteSize;
  target.Object = Object;
  target.ObjectType = ObjectType;
  target.LogLevelKey = LogLevelKey;
  target.Fields = Fields;
  target.Metadata = Metadata;
}

std::string Log::String() const {
  static const StringMap kEmpty;
  return Sprintf("SourceID=%q,RawData=%q,Fields=%v,Metadata=%v", SourceID, RawData,
                 Fields ? *Fields : kEmpty, Metadata ? *Metadata : kEmpty);
}

}  // namespace fq::model
