#pragma once
// The upload of files staged in a composer: slots and PUTs through the core's
// one upload path, each outcome written into the staging area as it arrives and
// announced with `draft_changed` while the entry is still staged.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "desktop-core/net/request.h"

namespace desktop_core::scope {
class AccountScope;
class StagedRegistry;
}  // namespace desktop_core::scope
namespace desktop_core::net::transfer {
struct UploadContext;
}

namespace desktop_core::messages {

struct UploadDeps {
  std::shared_ptr<net::transfer::UploadContext> uploads;
  net::request::Env env;
};

// Uploads the entries of `local_ids` still staged (each marked uploading
// first) with purpose "attachment"; returns when each has an outcome or was
// cancelled. Nothing starts when none is staged.
boost::asio::awaitable<void> run_staged_upload(UploadDeps deps, std::shared_ptr<scope::AccountScope> scope,
                                               std::shared_ptr<scope::StagedRegistry> area, std::string workspace_id,
                                               std::string conv_stream_id, nlohmann::json target,
                                               std::vector<std::string> local_ids);

}  // namespace desktop_core::messages
