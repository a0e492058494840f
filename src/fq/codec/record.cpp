/*
 * Turns YAML or JSON node trees into C++ structs and back, and also prints and compares those
 * structs, all driven by a list of field descriptors held per record type. AddField fills the
 * list, and Finalize then flattens it, inline records included, into one key table per format.
 * Decode finds each document key in the table of its format and calls the field's own decode
 * function. Meanwhile the DecodeContext tracks the current path and secret depth and gathers
 * errors, so one pass can report several before ToError joins them. Encoding, printing and
 * comparing walk the descriptors in order and do not need the tables.
 */
#include "fq/codec/record.h"

#include "fq/base/problems.h"

namespace fq::codec {

// ---- DecodeContext -------------------------------------------------------------------------

void DecodeContext::Fail(int line, std::string message, std::string readable) {
  // The fallback has to copy message before the moves below empty it. Both lists grow together, so
  // entry i of readable_ tells the same problem as entry i of errors_.
  if (readable.empty()) readable = message;
  if (line > 0) {
    errors_.push_back(Sprintf("line %d: %s", line, message));
    readable_.push_back(Sprintf("line %d: %s", line, readable));
  } else {
    errors_.push_back(std::move(message));
    readable_.push_back(std::move(readable));
  }
}

// The depth is a count, not a flag, so a secret field nested in another keeps the text hidden
// until the outermost one is left.
std::string DecodeContext::Shown(const Node& node) const {
  return secret_depth_ > 0 ? std::string("a secret value") : Quote(node.text);
}

namespace {

// What a value must be, as a person says it: "is not a number".
std::string NotA(std::string_view want, const Node& node) {
  if (want == "text") return "is not text";
  if (want == "bool") return "is not true or false";
  if (want == "number") return "is not a number";
  if (want == "integer" || want == "unsigned integer") {
    // Parsing as a float separates two mistakes: "abc" is not a number at all, while "1.5" is one
    // but cannot be an integer. A number too large for the field also gets the second wording,
    // hence "in range".
    const bool number = node.IsScalar() && ParseYamlFloat(node.text).has_value();
    if (!number) return "is not a number";
    return want == "integer" ? "is not a whole number in range"
                             : "is not a whole number of 0 or more in range";
  }
  if (want == "duration") return "is not a duration (such as 90s, 5m or 1h30m)";
  if (want == "time") return "is not a time";
  if (want == "list") return "is not a list";
  if (want == "map") return "is not a mapping of keys to values";
  if (want.find("base64") != std::string_view::npos) return "is not base64 text";
  return "is not a mapping of keys";  // a record
}

}  // namespace

// Words one problem twice: the error uses Path(), made of member names, and the readable form uses
// DocumentPath(), made of the keys the user wrote. Only a scalar shows its content, and that
// through Shown; lists and mappings are named by kind.
void DecodeContext::Mismatch(const Node& node, std::string_view want) {
  std::string what;
  switch (node.type) {
    case Node::Type::kNull:
      what = "null";
      break;
    case Node::Type::kScalar:
      what = Shown(node);
      break;
    case Node::Type::kSequence:
      what = "a list";
      break;
    case Node::Type::kMapping:
      what = "a mapping";
      break;
  }
  std::string path = Path();
  std::string doc = DocumentPath();
  std::string readable = Sprintf("%s%s %s", doc.empty() ? "" : doc + ": ", what, NotA(want, node));
  // An empty path means the mismatch is at the root, where there is no member to name.
  if (path.empty()) {
    Fail(node.line, Sprintf("cannot decode %s as %s", what, want), std::move(readable));
  } else {
    Fail(node.line, Sprintf("cannot decode %s into %s (%s)", what, path, want),
         std::move(readable));
  }
}

void DecodeContext::UnknownKey(int line, std::string_view key, std::string_view type_name,
                               const std::vector<std::string>& known) {
  // The unknown key itself was never pushed, so this is the path of the mapping around it.
  std::string doc = DocumentPath();
  std::string readable = Sprintf("%sunknown key %q", doc.empty() ? "" : doc + ": ", key);
  if (std::string near = NearestName(key, known); !near.empty()) {
    readable += Sprintf("; did you mean %q?", near);
  }
  Fail(line, Sprintf("field %s not found in type %s", key, type_name), std::move(readable));
}

std::string DecodeContext::Path() const {
  std::string out;
  for (const auto& p : path_) {
    // An index segment attaches without a dot: "Items", "[2]", "Name" gives "Items[2].Name".
    if (!out.empty() && p.name[0] != '[') out.push_back('.');
    out.append(p.name);
  }
  return out;
}

std::string DecodeContext::DocumentPath() const {
  std::string out;
  for (const auto& p : path_) {
    // Decode pushes inline records without a key, because their fields sit directly in the
    // parent's mapping. With "Common" inlined, Path() gives "Common.Level" where this gives
    // "level".
    if (p.key.empty()) continue;
    if (p.key[0] == '[') {
      out.append(p.key);
      continue;
    }
    if (!out.empty()) out.push_back('.');
    out.append(p.key);
  }
  return out;
}

Error DecodeContext::ToError() const {
  std::string_view prefix = format_ == Format::kYaml ? "yaml: " : "json: ";
  std::string text(prefix);
  // A single error follows the prefix on the same line; otherwise each gets its own indented line
  // under a heading. With no errors only the heading would remain, so call this after a failure.
  if (errors_.size() == 1) {
    text += errors_[0];
  } else {
    text.append("unmarshal errors:");
    for (const auto& e : errors_) {
      text.append("\n  ");
      text.append(e);
    }
  }
  return WithProblems(Error(std::move(text)), readable_);
}

// ---- RecordBase ----------------------------------------------------------------------------

namespace {

bool SkippedIn(const RecordBase::FieldInfo& f, Format format) {
  return format == Format::kYaml ? (f.flags & kJsonOnly) != 0 : (f.flags & kYamlOnly) != 0;
}

}  // namespace

// Sets only keys, name and flags. The functions the methods below call unchecked, such as access,
// decode and is_empty, must be filled in through the returned reference.
RecordBase::FieldInfo& RecordBase::AddField(std::string_view yaml_key, std::string_view json_key,
                                            std::string_view name, uint32_t flags) {
  FieldInfo& f = fields_.emplace_back();
  f.yaml_key = yaml_key;
  f.json_key = json_key;
  f.name = name;
  f.flags = flags;
  return f;
}

// Must run once, after the last AddField. The tables are not emptied first, so a second run would
// meet its own keys and abort. They also keep pointers to the descriptors, which must stay in
// place from then on.
void RecordBase::Finalize() {
  for (auto& f : fields_) {
    f.json_key_token.clear();
    if (f.json_key.empty()) continue;
    // The key is escaped once here, colon included, so that WriteJson need not do it again for
    // every record written.
    AppendJsonString(f.json_key_token, f.json_key);
    f.json_key_token.push_back(':');
  }
  using Table = std::map<std::string, FlatField, std::less<>>;
  struct Collector {
    std::string_view top;
    Format format;
    Table* out;
    // The inline fields being descended through, outermost first. Each FlatField takes a copy,
    // which Decode later follows from the outer record to the member.
    std::vector<const FieldInfo*> chain;

    void Collect(const RecordBase& r) {
      for (const auto& f : r.fields_) {
        if (f.flags & kInline) {
          if (SkippedIn(f, format)) continue;
          chain.push_back(&f);
          Collect(*f.inline_record());
          chain.pop_back();
          continue;
        }
        if (!f.ReadIn(format)) continue;
        const std::string& key = format == Format::kYaml ? f.yaml_key : f.json_key;
        auto [it, fresh] = out->emplace(key, FlatField{&f, chain});
        // A key can lead to only one field, so a clash, even between an inline record and its
        // parent, stops the program. The same key in YAML and JSON does not clash, as each format
        // has its own table.
        if (!fresh) {
          std::fprintf(stderr, "fatal: record %s declares the %s key \"%s\" twice (%s and %s)\n",
                       std::string(top).c_str(), format == Format::kYaml ? "YAML" : "JSON",
                       key.c_str(), it->second.field->name.c_str(), f.name.c_str());
          std::abort();
        }
      }
    }
  };
  Collector yaml{type_name_, Format::kYaml, &yaml_keys_, {}};
  yaml.Collect(*this);
  Collector json{type_name_, Format::kJson, &json_keys_, {}};
  json.Collect(*this);
  finalized_ = true;
}

const RecordBase::FlatField* RecordBase::Lookup(std::string_view key, Format format) const {
  const auto& table = format == Format::kYaml ? yaml_keys_ : json_keys_;
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// Returns false if anything failed but carries on through the remaining entries, so members may
// already be changed by then.
bool RecordBase::Decode(const Node& node, void* record, DecodeContext& ctx) const {
  if (!finalized_) {
    std::fprintf(stderr, "fatal: record %s used before Done()\n", type_name_.c_str());
    std::abort();
  }
  // A null leaves the record as it was, including values set beforehand, and counts as success.
  if (node.IsNull()) return true;
  if (!node.IsMapping()) {
    ctx.Mismatch(node, type_name_);
    return false;
  }
  bool ok = true;
  for (const auto& entry : node.entries) {
    const FlatField* flat = Lookup(entry.key, ctx.format());
    if (flat == nullptr) {
      // Outside strict mode an unknown key is passed over silently.
      if (ctx.strict()) {
        std::vector<std::string> known;
        const auto& table = ctx.format() == Format::kYaml ? yaml_keys_ : json_keys_;
        for (const auto& [k, unused] : table) known.push_back(k);
        ctx.UnknownKey(entry.line, entry.key, type_name_, known);
        ok = false;
      }
      continue;
    }
    // Each step moves target from the enclosing record into the inline member. For a chain A, B
    // the field is reached through record, then A, then B, with one path frame pushed per step.
    void* target = record;
    for (const FieldInfo* f : flat->chain) {
      target = f->access(target);
      ctx.Push(f->name);
    }
    ctx.Push(flat->field->name, entry.key);
    const bool secret = (flat->field->flags & kSecret) != 0;
    // Entered before decoding so that a mismatch at any depth inside the value is reported without
    // its text.
    if (secret) ctx.EnterSecret();
    // The decode call stands left of && on purpose: the other way round, the first failure would
    // skip every later field and hide its errors.
    ok = flat->field->decode(entry.value, flat->field->access(target), ctx) && ok;
    if (secret) ctx.LeaveSecret();
    ctx.Pop();
    // Together with the Pop above, this removes exactly the frames pushed for this entry; a missed
    // one would put wrong paths in all later errors.
    for (size_t i = 0; i < flat->chain.size(); ++i) ctx.Pop();
  }
  return ok;
}

Result<Node> RecordBase::Encode(const void* record, Format format) const {
  Node out = Node::Mapping();
  void* r = const_cast<void*>(record);  // members are only read
  for (const auto& f : fields_) {
    const void* member = f.access(r);
    if (f.flags & kInline) {
      if (SkippedIn(f, format) || (f.flags & kNeverWrite)) continue;
      auto inner = f.inline_record()->Encode(member, format);
      if (!inner) return inner.error();
      // Inline entries join the parent's mapping at the field's place in the order, with no level
      // of their own.
      for (auto& e : inner->entries) out.entries.push_back(std::move(e));
      continue;
    }
    if (!f.WrittenIn(format)) continue;
    const std::string& key = format == Format::kYaml ? f.yaml_key : f.json_key;
    bool empty = f.is_empty(member);
    // Tested before kAlwaysWrite, so an empty JSON field with both flags becomes null. In YAML
    // this flag has no effect: the empty field is left out unless kAlwaysWrite is set.
    if (empty && format == Format::kJson && (f.flags & kNullWhenEmpty)) {
      out.Add(key, Node::Null());
      continue;
    }
    if (empty && !(f.flags & kAlwaysWrite)) continue;
    auto node = f.encode(member, format);
    if (!node) return node.error();
    out.Add(key, std::move(*node));
  }
  return out;
}

void RecordBase::WriteJson(JsonWriter& w, const void* record) const {
  // The same choices as Encode for JSON, written as they are made.
  struct Writer {
    JsonWriter& w;
    void Key(const FieldInfo& f) {
      if (f.json_key_token.empty()) {
        w.Key(f.json_key);  // a descriptor not finished with Done()
      } else {
        w.KeyToken(f.json_key_token);
      }
    }
    // Recurses for inline records without opening a new object, which is why BeginObject and
    // EndObject stand outside. A change to the rules here must be made in Encode too, or the two
    // JSON forms drift apart.
    void Fields(const RecordBase& d, const void* record) {
      void* r = const_cast<void*>(record);  // members are only read
      for (const auto& f : d.fields_) {
        const void* member = f.access(r);
        if (f.flags & kInline) {
          if (SkippedIn(f, Format::kJson) || (f.flags & kNeverWrite)) continue;
          Fields(*f.inline_record(), member);
          continue;
        }
        if (!f.WrittenIn(Format::kJson)) continue;
        const bool empty = f.is_empty(member);
        if (empty && (f.flags & kNullWhenEmpty)) {
          Key(f);
          w.Null();
          continue;
        }
        if (empty && !(f.flags & kAlwaysWrite)) continue;
        Key(f);
        f.write_json(w, member);
      }
    }
  };
  w.BeginObject();
  Writer{w}.Fields(*this, record);
  w.EndObject();
}

// Looks at every field whatever its flags, so even one that is never written can make the record
// non-empty. A record without fields is empty.
bool RecordBase::IsEmpty(const void* record) const {
  void* r = const_cast<void*>(record);
  for (const auto& f : fields_) {
    if (!f.is_empty(f.access(r))) return false;
  }
  return true;
}

// Flags play no part here either: secret fields and those kept out of a format are compared too.
// Stops at the first difference.
bool RecordBase::Equal(const void* a, const void* b) const {
  void* ra = const_cast<void*>(a);
  void* rb = const_cast<void*>(b);
  for (const auto& f : fields_) {
    if (!f.equal(f.access(ra), f.access(rb))) return false;
  }
  return true;
}

// Unlike the encoders, this shows an inline record as a member of its own. Two fields print as "{a
// 1}" plainly, and as "{Name:a Port:1}" with plus.
void RecordBase::Print(std::string& out, const FormatSpec& spec, const void* record) const {
  void* r = const_cast<void*>(record);
  // %#v: the source form, "Type{Name:value, Other:value}" with texts quoted.
  if (spec.sharp) out.append(type_name_);
  out.push_back('{');
  bool first = true;
  for (const auto& f : fields_) {
    if (!first) out.append(spec.sharp ? ", " : " ");
    first = false;
    if (spec.plus || spec.sharp) {
      out.append(f.name);
      out.push_back(':');
    }
    const void* member = f.access(r);
    // An empty secret is printed as it is, so the output still tells an unset secret from one that
    // is set.
    if ((f.flags & kSecret) && !f.is_empty(member)) {
      out.append(kMask);
    } else {
      f.print(out, spec, member);
    }
  }
  out.push_back('}');
}

namespace record_internal {
// Each line compiles all of FieldOps for one member type here, so a type added to the list must
// support every operation FieldOps defines.
template struct FieldOps<std::string>;
template struct FieldOps<bool>;
template struct FieldOps<int>;
template struct FieldOps<int64_t>;
template struct FieldOps<uint32_t>;
template struct FieldOps<uint64_t>;
template struct FieldOps<double>;
template struct FieldOps<Duration>;
template struct FieldOps<std::chrono::system_clock::time_point>;
template struct FieldOps<Value>;
template struct FieldOps<Size>;
template struct FieldOps<std::optional<std::string>>;
template struct FieldOps<std::optional<bool>>;
template struct FieldOps<std::optional<int64_t>>;
template struct FieldOps<std::optional<double>>;
template struct FieldOps<std::optional<Duration>>;
template struct FieldOps<std::optional<Size>>;
template struct FieldOps<std::vector<std::string>>;
template struct FieldOps<std::vector<uint8_t>>;
template struct FieldOps<std::map<std::string, std::string>>;
template struct FieldOps<std::map<std::string, Value>>;
template struct FieldOps<OrderedMap<std::string>>;
}  // namespace record_internal

}  // namespace fq::codec
