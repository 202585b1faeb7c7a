#pragma once

// Serves the pages of an asset table under the start page's origin.

#include <optional>
#include <string>
#include <string_view>

#include "toolkit/config.hpp"
#include "toolkit/types.hpp"

namespace tk {

// The path of a request URI: what follows the authority, up to "?" or "#".
// A URI without "://" is taken as a bare path. Nothing is decoded or normalised.
std::string request_path(std::string_view uri);

// The media type served for a path, from its extension.
std::string content_type_for_path(std::string_view path);

// The policy with the sources appended to one directive; the directive is
// added at the end when the policy lacks it.
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources);

// 404 for a path that the table does not hold, exactly as written; 200 with
// the decompressed page otherwise. With a policy, the response carries it as
// "Content-Security-Policy", with the page's hash sources added to
// "script-src" and a fresh nonce added to "style-src"; every
// "__STYLE_NONCE__" in the page is replaced by that nonce. With
// modify_policy false the policy is sent as given and the page untouched.
SchemeResponse serve_asset(const AssetTable& assets, const std::optional<std::string>& csp,
                           const SchemeRequest& request, bool modify_policy = true);

inline constexpr std::string_view STYLE_NONCE_PLACEHOLDER = "__STYLE_NONCE__";

}  // namespace tk
