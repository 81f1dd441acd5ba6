/*
 * Pins down the core error type as callers and the JSON reader see it: which members are written,
 * the category words, the fixed texts of the runtime errors, and how an error travels through
 * `Result` and the try macros. Most tests compare whole strings, so a changed word, key or key
 * order fails here. The last test covers the millisecond clock helper instead.
 */
#include "desktop-core/kernel/error.h"

#include <cerrno>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json/json.h"
#include "desktop-core/kernel/time.h"

namespace desktop_core {
namespace {

// Comparing the whole compact text checks key order and the absence of unset members at once,
// which looking up single members would not.
std::string text(const Error& e) { return base::json::dump_compact(e.to_json()); }

TEST(CoreError, JsonFormWritesOptionalMembersOnlyWhenPresent) {
  Error plain = Error::with_category(ErrorCategory::kNotFound, "unknown_workspace",
                                     "not one of this account's spaces", false);
  EXPECT_EQ(text(plain),
            R"({"category":"not_found","code":"unknown_workspace","message":"not one of this account's spaces","retryable":false})");

  Error status_only = plain;
  status_only.http_status = 429;  // kept for callers, never written
  EXPECT_EQ(text(status_only), text(plain));

  Error delayed = plain;
  delayed.retry_after_ms = 0;  // presence decides, not the value
  delayed.retryable = true;
  // An empty request id is still a present one, so `requestId` is written as "" just as the zero
  // delay is written as 0. Passing `std::nullopt` below is what takes the member out again.
  EXPECT_EQ(text(Error::with_request_id(delayed, std::string())),
            R"({"category":"not_found","code":"unknown_workspace","message":"not one of this account's spaces","requestId":"","retryAfterMs":0,"retryable":true})");

  Error removed = Error::with_request_id(Error::with_request_id(plain, "r-1"), std::nullopt);
  EXPECT_EQ(text(removed), text(plain));
}

TEST(CoreError, CategoryWordsRoundTrip) {
  const char* words[] = {"auth", "permission", "validation", "not_found", "conflict",
                         "quota", "rate_limit", "network", "host", "internal"};
  // The enumerators are reached by number, so this fixes their order as well as their words: value
  // 3 must be "not_found" in both directions. Inserting a category in the middle fails here.
  for (uint8_t i = 0; i < 10; ++i) {
    auto c = static_cast<ErrorCategory>(i);
    EXPECT_EQ(category_word(c), words[i]);
    EXPECT_EQ(category_from_word(words[i]), c);
  }
  // Writing and reading treat the unknown differently: a value outside the enum still gets a word,
  // while an unknown word gives no category. Words are matched with their case, so "Auth" is not
  // "auth".
  EXPECT_EQ(category_word(static_cast<ErrorCategory>(200)), "internal");
  EXPECT_EQ(category_from_word("Auth"), std::nullopt);
}

TEST(CoreError, RuntimeErrorsHaveTheirFixedTexts) {
  struct Case {
    Error e;
    ErrorCategory cat;
    const char* code;
    const char* message;
  } cases[] = {
      {errors::account_changed(), ErrorCategory::kAuth, "account_changed",
       "the account changed while this ran"},
      {errors::not_signed_in(), ErrorCategory::kAuth, "not_signed_in", "no signed-in account"},
      {errors::missing_parameter("convStreamId"), ErrorCategory::kValidation, "missing_parameter",
       "missing `convStreamId`"},
      {errors::missing_workspace_id(), ErrorCategory::kValidation, "missing_workspace_id",
       "workspaceId is required"},
      {errors::missing_file("a.png"), ErrorCategory::kValidation, "missing_file",
       "`a.png` has neither a path nor data"},
      {errors::file_unreadable("a.png", "No such file or directory"), ErrorCategory::kValidation,
       "file_unreadable", "`a.png`: No such file or directory"},
      {errors::account_queue_busy(), ErrorCategory::kInternal, "account_queue_busy",
       "restore must run before any account change"},
      {errors::window_closed(), ErrorCategory::kValidation, "window_closed",
       "this window is closed"},
      {errors::speech_cancelled(), ErrorCategory::kValidation, "speech_cancelled",
       "the recording was cancelled"},
      {errors::quick_look_unsupported(), ErrorCategory::kValidation, "quick_look_unsupported",
       "not a document the preview opens"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.e.category, c.cat);
    EXPECT_EQ(c.e.code, c.code);
    EXPECT_EQ(c.e.message, c.message);
    EXPECT_FALSE(c.e.retryable);
    // Tests presence, not value: a delay of 0 set by one of these makers would fail too.
    EXPECT_FALSE(c.e.retry_after_ms || c.e.request_id || c.e.http_status);
  }
}

TEST(CoreError, ResultCarriesValueOrError) {
  Result<int> good = 3;
  Result<int> bad = errors::account_changed();
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "account_changed");
  EXPECT_EQ(bad.value_or(7), 7);
  auto chain = [&]() -> Result<void> {
    // `bad` holds an error, so the macro leaves the lambda here and carries the error from a
    // `Result<int>` into a `Result<void>`. If it did not return, `ok()` would follow and the check
    // below would find no "account_changed".
    BASE_TRY(bad);
    return ok();
  };
  EXPECT_EQ(chain().error().code, "account_changed");
}

// The message is the chain of contexts, outermost first, joined with ": ". For the twice wrapped
// case, "open /a/b" gets "mark quarantined" and then "finish download" put in front, with the
// system's text for ENOENT last. Category, code and retryable come from the arguments and not from
// the cause: ENOENT stays `kInternal` here, not `kNotFound`.
TEST(CoreError, FromBaseKeepsTheWholeChainAndTheCallersCategory) {
  base::Error enoent = base::sys_error(ENOENT, "open /a/b");
  struct Case {
    const char* name;
    base::Error from;
    ErrorCategory category;
    const char* code;
    bool retryable;
    const char* message;
  } cases[] = {
      {"plain", base::Error("invalid base64 character at offset 2"), ErrorCategory::kValidation,
       "invalid_audio_data", false, "invalid base64 character at offset 2"},
      {"system error", enoent, ErrorCategory::kInternal, "reveal_failed", false,
       "open /a/b: No such file or directory"},
      {"wrapped twice", base::Error(enoent).context("mark quarantined").context("finish download"),
       ErrorCategory::kInternal, "quarantine_failed", false,
       "finish download: mark quarantined: open /a/b: No such file or directory"},
      {"retryable host", base::Error("connect: Connection refused"), ErrorCategory::kHost,
       "host_link_failed", true, "connect: Connection refused"},
      {"empty", base::Error(), ErrorCategory::kInternal, "x", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = from_base(c.from, c.category, c.code, c.retryable);
    EXPECT_EQ(e.category, c.category);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_FALSE(e.retry_after_ms || e.request_id || e.http_status);
  }
  // The decoders' helpers go through the same rule.
  EXPECT_EQ(errors::invalid_file_data(base::Error("bad").context("data")).message, "data: bad");
  EXPECT_EQ(errors::invalid_audio_data(base::Error("bad")).code, "invalid_audio_data");
}

TEST(CoreError, OneTryServesBothErrorTypes) {
  // The value type changes from int to string on the way, so only the error can pass through the
  // macro unchanged.
  auto core = [](Result<int> r) -> Result<std::string> {
    BASE_ASSIGN_OR_RETURN(int v, std::move(r));
    return std::to_string(v);
  };
  EXPECT_EQ(*core(4), "4");
  EXPECT_EQ(core(errors::not_signed_in()).error().code, "not_signed_in");
  auto kit = [](base::Result<int> r) -> base::Result<void> {
    BASE_TRY(std::move(r));
    return base::ok();
  };
  EXPECT_TRUE(kit(1).ok());
  EXPECT_EQ(kit(base::Error("gone")).error().message(), "gone");
  // A void result copies its error and stays one pointer wide.
  Result<void> failed = errors::window_closed();
  // Copied, not moved: `failed` must still hold its error for the comparison below.
  Result<void> copy = failed;
  EXPECT_EQ(copy.error(), failed.error());
  EXPECT_EQ(sizeof(Result<void>), sizeof(void*));
  // Both results are one template with different error types, which is why the same macros serve
  // the two lambdas above.
  static_assert(std::is_same_v<Result<int>, base::Result<int, Error>>);
}

TEST(CoreTime, NowMsIsNeverNegative) {
  // A wall time before the epoch is raised to 0, while 1999 below passes unchanged.
  base::VirtualClock clock(-5);
  EXPECT_EQ(now_ms(clock), 0);
  clock.set_wall_ms(1999);
  EXPECT_EQ(now_ms(clock), 1999);
  // The bound is in milliseconds: a helper that answered in seconds would give a number about a
  // thousand times smaller and fail.
  EXPECT_GT(now_ms(*base::Clock::system()), 1'600'000'000'000);
}

}  // namespace
}  // namespace desktop_core
