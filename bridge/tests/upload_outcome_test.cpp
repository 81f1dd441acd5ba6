#include "desktop-core/net/upload_outcome.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace desktop_core::net::storage {
namespace {

SlotResult slot(const char* id) { return nlohmann::json{{"id", id}, {"upload_url", "https://s/x"}}; }
SlotResult failed(const char* code) { return Error::with_category(ErrorCategory::kNetwork, code, "failed", true); }

// "slot:<id>", "error:<code>" or "none".
std::string describe(const std::optional<SlotResult>& r) {
  if (!r) return "none";
  if (!r->ok()) return "error:" + r->error().code;
  return "slot:" + r->value()["id"].get<std::string>();
}

TEST(KeptOutcome, AnyFailureWinsOverLaterSuccesses) {
  struct Case {
    const char* name;
    std::vector<SlotResult> arrived;
    const char* want;
  };
  const Case cases[] = {
      {"nothing arrived", {}, "none"},
      {"one upload", {slot("a")}, "slot:a"},
      {"the last of several uploads", {slot("a"), slot("b")}, "slot:b"},
      {"a failure, then a success", {failed("storage_forbidden"), slot("b")}, "error:storage_forbidden"},
      {"a success, then a failure", {slot("a"), failed("upload_failed")}, "error:upload_failed"},
      {"the first of two failures", {slot("a"), failed("first"), slot("c"), failed("second")}, "error:first"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(kept_outcome(c.arrived)), c.want) << c.name;
}

}  // namespace
}  // namespace desktop_core::net::storage
