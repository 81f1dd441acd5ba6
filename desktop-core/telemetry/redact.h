#pragma once
// The filter every daily-log message and every archived log line passes
// through: credential values become "[redacted]", e-mail addresses a short
// stable digest token. Two linear passes over the bytes; only ASCII is looked
// at, everything else is copied as it is.
//
// Thread safety: pure; call from any thread.
#include <string>
#include <string_view>

namespace desktop_core::telemetry::logging {

inline constexpr std::string_view kRedacted = "[redacted]";

std::string redact(std::string_view text);

// False only when `redact` would give `text` back unchanged, found by one quick
// pass; most log lines hold nothing to redact and need no copy.
bool may_need_redaction(std::string_view text);

namespace detail {
// `redact` without its pre-scan, which only skips texts it finds nothing in:
// the two must always agree (the tests compare them).
std::string redact_every_rule(std::string_view text);
}  // namespace detail

// For a message cut at the line limit: an address the cut runs through
// ("alice@exa|mple.com") cannot be recognised by `redact` in the kept part, so
// its kept piece becomes "[redacted]". `after` is what follows the cut (only
// its first 256 bytes are looked at).
std::string mask_cut_tail(std::string_view kept, std::string_view after);

}  // namespace desktop_core::telemetry::logging
