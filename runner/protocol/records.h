/*
 * Pairs each record type with a json_schema overload that ties its members to JSON names. The
 * overloads stand in the records' own namespace, where argument-dependent lookup on
 * std::type_identity of the record can find them. A new member needs both a declaration and a
 * schema entry, and the order of the entries matters, since it is the order of the written text.
 */
#pragma once
// The small records carried inside agent events: questions with their options, background
// tasks and tool images. Plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/schema.h"

namespace runner::protocol {

struct QuestionOption {
  std::string label;
  std::optional<std::string> description;
  bool recommended = false;
  bool operator==(const QuestionOption&) const = default;
};

struct QuestionItem {
  std::string id;  // left out when empty
  std::optional<std::string> header;
  std::string prompt;
  std::vector<QuestionOption> options;
  bool multi_select = false;
  bool operator==(const QuestionItem&) const = default;
};

struct BackgroundTask {
  std::string id;
  std::string kind;
  std::string description;
  std::string status;  // "running" while it runs
  uint64_t started_at = 0;
  // Empty means no end time was given, and the name then stays out of the JSON; `started_at` has
  // no such state and is written even as 0.
  std::optional<uint64_t> ended_at;
  std::optional<std::string> summary;
  std::optional<std::string> output_file;
  bool operator==(const BackgroundTask&) const = default;
};

// Tool images whose base64 text is longer than this travel with empty `data` and `omitted`.
inline constexpr size_t kMaxImageBase64 = 4194304;

struct ToolImage {
  std::string mime_type;
  std::string data;  // base64
  bool omitted = false;
  bool operator==(const ToolImage&) const = default;
};

// An image as sent: the data kept up to kMaxImageBase64 bytes, else left out.
ToolImage make_tool_image(std::string mime_type, std::string base64_data);

constexpr auto json_schema(std::type_identity<QuestionOption>) {
  using namespace base::json;
  // The quoted name is the one error texts use for the type. An option with just a label is
  // written as {"label":"A"}, since the other two members drop out at their defaults.
  return record<QuestionOption>("struct QuestionOption",
                                field("label", &QuestionOption::label).required(),
                                field("description", &QuestionOption::description).omit_if_none(),
                                field("recommended", &QuestionOption::recommended).omit_if_false());
}

constexpr auto json_schema(std::type_identity<QuestionItem>) {
  using namespace base::json;
  // `options` is neither required nor left out: a missing list reads as empty, and an empty one is
  // written as [].
  return record<QuestionItem>("struct QuestionItem", field("id", &QuestionItem::id).omit_if_empty(),
                              field("header", &QuestionItem::header).omit_if_none(),
                              field("prompt", &QuestionItem::prompt).required(),
                              field("options", &QuestionItem::options),
                              field("multi_select", &QuestionItem::multi_select).omit_if_false());
}

constexpr auto json_schema(std::type_identity<BackgroundTask>) {
  using namespace base::json;
  // Reading fails without `id` or `status`; the other members fall back to their defaults.
  return record<BackgroundTask>(
      "struct BackgroundTask", field("id", &BackgroundTask::id).required(),
      field("kind", &BackgroundTask::kind), field("description", &BackgroundTask::description),
      field("status", &BackgroundTask::status).required(),
      field("started_at", &BackgroundTask::started_at),
      field("ended_at", &BackgroundTask::ended_at).omit_if_none(),
      field("summary", &BackgroundTask::summary).omit_if_none(),
      field("output_file", &BackgroundTask::output_file).omit_if_none());
}

constexpr auto json_schema(std::type_identity<ToolImage>) {
  using namespace base::json;
  // `data` is written even when empty, so an image over the limit travels as
  // {"mime_type":"image/png","data":"","omitted":true}.
  return record<ToolImage>("struct ToolImage", field("mime_type", &ToolImage::mime_type).required(),
                           field("data", &ToolImage::data),
                           field("omitted", &ToolImage::omitted).omit_if_false());
}

}  // namespace runner::protocol
