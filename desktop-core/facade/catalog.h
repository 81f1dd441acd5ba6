#pragma once
// The API method catalog: the 72 named methods that make up the JavaScript
// contract. Only `name`, `kind` and `handler` are read at run time; the type
// texts are what the JavaScript side is written against.
#include <optional>
#include <span>
#include <string_view>

#include "desktop-core/kernel/module_handlers.h"

namespace desktop_core::facade::catalog {

struct ApiMethod {
  std::string_view name;
  std::string_view params;  // TypeScript type of the parameters
  std::string_view result;  // TypeScript type of `data`
  std::string_view doc;
  ModuleHandler handler;  // null: a dispatcher (or the main process) answers
  MethodKind kind;
  bool main_process;  // answered by the desktop main process; the core has no handler
};

// Every entry in table order: the dispatcher-served ones, then the module entries.
std::span<const ApiMethod> methods();
// Exact, case-sensitive match of kind and name.
std::optional<ApiMethod> lookup(MethodKind kind, std::string_view name);

}  // namespace desktop_core::facade::catalog
