#include "toolkit/app.hpp"

namespace tk {

// Until the capability is resolved, nothing is granted.
bool AccessRules::allows(std::string_view, std::string_view, std::string_view, std::string_view) const {
  return false;
}

}  // namespace tk
