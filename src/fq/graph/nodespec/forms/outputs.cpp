#include "fq/graph/nodespec/forms/forms.h"

namespace fq::graph::nodespec::forms {

// The blocks the output forms share.

const Row kNativeCompression{.name = "use_native_compression",
                             .type = "bool",
                             .marks = kAdvanced,
                             .help = "Lets the store compress the files instead of the agent."};
const Row kLegacyFormatting{.name = "use_legacy_formatting",
                            .type = "bool",
                            .marks = kHidden,
                            .help = "Sends records in the earlier format."};
const Row kCustomTags{.name = "custom_tags",
                      .type = "[]CustomTag",
                      .marks = kNoOrder | kNoVisibility,
                      .help = "Tags added to every record.",
                      .sub = {{.name = "name",
                               .type = "text",
                               .marks = kNoVisibility,
                               .placeholder = "name",
                               .help = "Name of the tag."},
                              {.name = "value",
                               .type = "text",
                               .marks = kHidden,
                               .placeholder = "value",
                               .help = "Template of the tag's value."}}};
const Row kEncoder{.name = "encoder",
                   .type = "anyOption",
                   .marks = kHidden,
                   .help = "Encoding type for message while streaming data. Default is json.",
                   .options = {"msgpack", "json"}};

Row Static(std::string name, std::string type, std::string placeholder, unsigned more) {
  return {.name = std::move(name),
          .type = std::move(type),
          .marks = kIntegrationStatic | more,
          .placeholder = std::move(placeholder)};
}

Row Plain(std::string name, std::string type, unsigned marks, std::string placeholder) {
  return {.name = std::move(name),
          .type = std::move(type),
          .marks = marks,
          .placeholder = std::move(placeholder)};
}

FormBuilder Output(std::string title, std::string_view type, bool doc_link,
                   std::string description) {
  FormBuilder b(std::move(title), std::move(description), true);
  if (doc_link) b.WithDocLink(type);
  b.Add(IntegrationField());
  return b;
}

}  // namespace fq::graph::nodespec::forms
