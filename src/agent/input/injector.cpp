#include "agent/input/injector.hpp"

namespace quelto::agent::input {

std::string_view wire_name(SpecialAction action) {
  switch (action) {
    case SpecialAction::ctrl_alt_del: return "ctrl_alt_del";
    case SpecialAction::lock_workstation: return "lock_workstation";
    case SpecialAction::logoff: return "logoff";
    case SpecialAction::restart: return "restart";
    case SpecialAction::shutdown: return "shutdown";
  }
  return "";
}

std::string_view variant_name(SpecialAction action) {
  switch (action) {
    case SpecialAction::ctrl_alt_del: return "CtrlAltDel";
    case SpecialAction::lock_workstation: return "LockWorkstation";
    case SpecialAction::logoff: return "Logoff";
    case SpecialAction::restart: return "Restart";
    case SpecialAction::shutdown: return "Shutdown";
  }
  return "";
}

std::optional<SpecialAction> special_action_from_wire(std::string_view name) {
  for (auto action : {SpecialAction::ctrl_alt_del, SpecialAction::lock_workstation, SpecialAction::logoff,
                      SpecialAction::restart, SpecialAction::shutdown}) {
    if (wire_name(action) == name) return action;
  }
  return std::nullopt;
}

}  // namespace quelto::agent::input
