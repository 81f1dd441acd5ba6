#pragma once
// The account-level picture every window starts from, built from the open scope.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "desktop-core/kernel/error.h"
#include "desktop-core/kernel/model/shell.h"

namespace desktop_core {
class KernelShared;
namespace scope {
class AccountScope;
}
}  // namespace desktop_core::facade

namespace desktop_core::facade {

// Fails only when the store read of the cached spaces fails.
boost::asio::awaitable<Result<ShellView>> shell_state(std::shared_ptr<KernelShared> kernel,
                                                      std::shared_ptr<scope::AccountScope> scope);

}  // namespace desktop_core
