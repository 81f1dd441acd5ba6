#pragma once
// What the hub serves for installing: the executables (from its --dist folder,
// itself for its own platform, else a redirect to the release location) with
// their checksums, and the install script with a pairing code or token.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "base/async/blocking.h"
#include "runner/hub/hub.h"
#include "runner/hub/route_pieces.h"

namespace runner::hub {

// Digests of served executables, kept while the file's size and time stay the same.
struct Digests {
  std::mutex mu;
  std::map<std::string, std::tuple<uintmax_t, int64_t, std::string>> by_path;
};

// GET /download/{platform}[.sha256]: the file, its checksum, a redirect or 404.
boost::asio::awaitable<Out> download(Hub& hub, base::async::BlockingPool& pool, Digests& digests, std::string target);

// GET /install.sh: the script for the code or token of `q`, or 401.
Out install_sh(Hub& hub, const AuthQuery& q, const std::string& base);

}  // namespace runner::hub
