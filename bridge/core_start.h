#pragma once
// Starting one desktop core for `createCore`: the folders the options leave
// open (XDG data and cache folders stand in for the platform's application
// support and caches folders), the token vault, the store and the network
// services, all on the bridge runtime.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/async/blocking.h"
#include "base/clock.h"
#include "base/files/unique_fd.h"
#include "desktop-core/auth/sign_in.h"
#include "desktop-core/facade/core.h"
#include "desktop-core/kernel/kernel.h"
#include "desktop-core/kernel/model/files.h"
#include "desktop-core/net/media_fetch.h"
#include "desktop-core/net/request.h"
#include "desktop-core/kernel/options.h"
#include "desktop-core/telemetry/service.h"
#include "desktop-core/facade/services.h"
#include "platform/file_vault.h"

namespace corvane_bridge {

struct CoreHandle {
  std::shared_ptr<desktop_core::facade::Core> core;
  std::shared_ptr<desktop_core::Kernel> kernel;
  desktop_core::ClientStage stage = desktop_core::ClientStage::kProd;
  desktop_core::net::request::Env requests;
  std::shared_ptr<desktop_core::net::media_gateway::RequestContext> media;
  desktop_core::auth::SignInDeps sign_in;
  std::shared_ptr<desktop_core::ports::RequestLayer> request_layer;
  std::shared_ptr<desktop_core::telemetry::TelemetryService> telemetry;
  std::shared_ptr<platform::FileVault> file_vault;  // none in memory
  std::shared_ptr<desktop_core::facade::Services> services;
  std::filesystem::path host_log;  // the host daemon's `daemon.log`, for the diagnostics archive
  // What the legacy carry-over needs of this core: the web origin the app
  // gave, the host preferences to import into, the login item.
  std::string web_origin;
  std::function<base::Result<void>(const desktop_core::LegacyLocalComputerFile&)> import_computers;
  std::function<base::Result<void>(bool)> set_launch_at_login;
  base::files::UniqueFd folder_lock;  // held from the start until the shutdown; none in memory

  const std::shared_ptr<desktop_core::KernelShared>& shared() const { return kernel->shared(); }
};

// The options with the XDG folders filled in where they are absent.
desktop_core::DesktopCoreOptions with_default_folders(desktop_core::DesktopCoreOptions o);

// One core per data folder: the lock (`core.lock` in the v2 folder) is
// waited for up to `kFolderLockWait` (a core of this folder may be exiting),
// then refused with the code "data_folder_in_use". In memory: no lock.
inline constexpr std::chrono::milliseconds kFolderLockWait{5000};
boost::asio::awaitable<desktop_core::Result<base::files::UniqueFd>> lock_data_folder(
    const desktop_core::DesktopCoreOptions& options, base::Clock& clock);

// `options` with the default folders filled in (`with_default_folders`).
boost::asio::awaitable<std::shared_ptr<CoreHandle>> start_core(desktop_core::DesktopCoreOptions options,
                                                               boost::asio::any_io_executor ex,
                                                               std::shared_ptr<base::async::BlockingPool> pool);

}  // namespace corvane_bridge
