/*
 * A semantic version split into numeric major, minor and patch, plus pre-release and build texts;
 * the ordering operators read the sign of compare().
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "toolkit/result.hpp"

namespace tk {

// A semantic version (major.minor.patch[-pre][+build]).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;
  std::string build;

  static Result<Version> parse(std::string_view text);
  std::string to_string() const;

  // Precedence order; build metadata is ignored.
  friend int compare(const Version& a, const Version& b);
  // Equality also requires equal build metadata, so 1.0.0+a and 1.0.0+b compare as 0 yet are
  // neither equal, less nor greater.
  bool operator==(const Version& o) const { return compare(*this, o) == 0 && build == o.build; }
  bool operator<(const Version& o) const { return compare(*this, o) < 0; }
  bool operator>(const Version& o) const { return compare(*this, o) > 0; }
};

int compare(const Version& a, const Version& b);

}  // namespace tk
