// Small text helpers of the page generator.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fq/codec/record.h"

namespace fq::docs {

// The banner every generated page starts with.
std::string GeneratedBanner(std::string_view from);

// `text` made safe for a Markdown table cell: pipes and tag openers escaped, line breaks as
// spaces.
std::string Cell(std::string_view text);
// `text` as inline code, or "" when empty.
std::string Code(std::string_view text);
// "a, b and c" of the items as inline code.
std::string CodeList(const std::vector<std::string>& items, std::string_view last_joiner = " and ");
// What a record's field holds, as a page's Kind column says it: "integer", "section" ...
std::string KindText(const codec::RecordBase::FieldInfo& f);
// The record a field leads to: a section, an optional section, a list of sections; else null.
const codec::RecordBase* NestedRecord(const codec::RecordBase::FieldInfo& f);

// A YAML scalar: plain when it reads back as the same text, else single-quoted.
std::string YamlText(std::string_view text);

}  // namespace fq::docs
