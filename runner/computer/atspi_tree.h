#pragma once
// The accessibility tree of a Linux desktop, read over AT-SPI 2 (the
// accessibility bus on D-Bus), in the vocabulary the outline and the actions
// speak: roles as "AXButton", "AXTextField", ...; attributes "AXValue",
// "AXFocused", "AXSelected", "AXSelectedText", "AXSelectedTextRange",
// "AXNumberOfCharacters", "AXMenuItemCmdChar" and "AXMenuItemCmdModifiers"
// (from a menu item's accelerator); the press action as "AXPress".
//
// Only the computer helper process uses it. Thread safety: none; the
// helper's request loop makes every call.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runner/computer/desktop.h"

namespace runner::computer {

class AtspiTree {
 public:
  // Elements of this tree carry this bit (window ids of X11 carry another).
  static constexpr ElemId kElemBit = ElemId{1} << 41;
  static bool owns(ElemId e) { return (e & kElemBit) != 0; }

  // The tree on the accessibility bus, or why no bus answers.
  static base::Result<std::unique_ptr<AtspiTree>> connect();
  ~AtspiTree();
  AtspiTree(const AtspiTree&) = delete;
  AtspiTree& operator=(const AtspiTree&) = delete;

  // Why the tools cannot read apps' elements now (the bus does not answer or
  // lists no app); none when they can.
  std::optional<std::string> unreachable();

  // The app's top-level element for its X window (title and frame decide
  // among several); 0 when the app exposes no tree. `popups` are the app's
  // popup windows on the screen (GTK 4 draws a popover on one of its own).
  ElemId window_root(std::int32_t pid, const std::optional<std::string>& title, const std::optional<Rect>& frame,
                     const std::vector<Rect>& popups = {});
  ElemId focused(std::int32_t pid);
  ElemId menu_bar(std::int32_t pid);
  // The element at a screen point, found as the outline places elements
  // (GTK 4: on the window or popover read last, through its place).
  ElemId at_point(std::int32_t pid, double x, double y);

  std::optional<Attrs> attributes(ElemId e);
  ElemId parent(ElemId e);
  std::optional<nlohmann::json> get(ElemId e, const std::string& attr);
  bool settable(ElemId e, const std::string& attr);
  int set(ElemId e, const std::string& attr, const nlohmann::json& value);
  int action_names(ElemId e, std::vector<std::string>& out);
  int perform(ElemId e, const std::string& action);

 private:
  struct Impl;
  explicit AtspiTree(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace runner::computer
