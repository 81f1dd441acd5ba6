#pragma once
// What every TLS client here trusts: the system's certificates, with
// SSL_CERT_FILE and SSL_CERT_DIR each replacing its own part when set (as for
// every OpenSSL program). Nothing else in the environment changes it.
//
// Thread-safe as long as nobody changes the environment meanwhile.
#include <cstdlib>
#include <optional>
#include <string>

namespace base::trust {

inline std::optional<std::string> set_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// The bundle file in place of the system's, or none.
inline std::optional<std::string> cert_file() { return set_variable("SSL_CERT_FILE"); }
// The hashed certificate folder in place of the system's, or none.
inline std::optional<std::string> cert_dir() { return set_variable("SSL_CERT_DIR"); }

}  // namespace base::trust
