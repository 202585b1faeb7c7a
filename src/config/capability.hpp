#pragma once

// The capability "default" (capabilities/default.json), carried as its
// content and resolved at start into the context's access rules.

#include "toolkit/access_rules.hpp"

namespace lumivane::config {

// The document's content, with the deployment's hosts.
tk::Capability default_capability();

// The resolution against the toolkit's manifests; a pattern that does not
// compile is a fatal stop.
tk::AccessRules build_access_rules();

}  // namespace lumivane::config
