#pragma once
// Catalog handlers of the two module methods whose modules live beside the facade.
#include <memory>

#include <nlohmann/json.hpp>

#include "desktop-core/kernel/module_handlers.h"

namespace desktop_core::facade {

ModuleOperation topics_handler(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                  nlohmann::json params);
ModuleOperation speech_report_handler(std::shared_ptr<scope::AccountScope> scope, CallerContext caller,
                                         nlohmann::json params);

}  // namespace desktop_core::facade
