#pragma once

// An application with the page services as the program registers them: the
// built-in capability, the shell with its open command off, and a recording
// opener.

#include <memory>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "config/capability.hpp"
#include "recording_opener.hpp"
#include "toolkit/services.hpp"

namespace lumivane::testing {

inline std::unique_ptr<AppFixture> program_services_fixture(std::vector<std::string>& opened) {
  static const bool fails = false;
  std::vector<std::unique_ptr<tk::Plugin>> services;
  services.push_back(std::make_unique<tk::ShellCommandService>());
  services.push_back(recording_opener(opened, fails, "pas de navigateur"));
  auto context = minimal_context();
  context.access = config::build_access_rules();
  context.config.services["shell"] = nlohmann::json{{"open", false}};
  auto f = std::make_unique<AppFixture>(std::move(context), std::move(services));
  f->start();
  return f;
}

}  // namespace lumivane::testing
