#pragma once
// SHA-256 (OpenSSL), SHA-1, random bytes, UUID v4 and constant-time comparison.
//
// Random bytes come from the kernel (getrandom(2)); the process aborts rather
// than hand out weak randomness. Only the hashes touch OpenSSL, so a run that
// hashes nothing never loads or initialises it.
//
// Free functions are thread-safe; a `Sha256` object is used by one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base::crypto {

using Digest = std::array<uint8_t, 32>;

Digest sha256(std::string_view data);
// Lower-case hexadecimal, 64 characters.
std::string sha256_hex(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (files, streams).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::string_view data);
  // Ends the hash; the object then starts over.
  Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// SHA-1 only where a protocol names it (the WebSocket accept key): it no
// longer resists collisions, so nothing of ours is identified by it. Our own
// code, not OpenSSL's: a local client's upgrade then loads no OpenSSL.
std::array<uint8_t, 20> sha1(std::string_view data);

std::string to_hex(const uint8_t* data, size_t n);
inline std::string to_hex(const Digest& d) { return to_hex(d.data(), d.size()); }

// `n` cryptographically random bytes.
std::string random_bytes(size_t n);
// `n` random bytes as 2n lower-case hexadecimal digits.
std::string random_hex(size_t n);
// A random (version 4) UUID, lower-case and hyphenated: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid_v4();
// A UUID written in any of its four text forms (hyphenated, 32 digits, in
// braces, or "urn:uuid:"; any case) as the lower-case hyphenated one; none for
// anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

// Equality whose time does not depend on where the inputs differ (it may
// depend on their lengths). For tokens and MACs.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace base::crypto
