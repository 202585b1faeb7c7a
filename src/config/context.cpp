/*
 * Builds the application context on a thread of its own and hands it to run through a ContextSlot
 * shared by both sides. The asset table arrives as an argument; configuration, icon, identity and
 * access rules are built here, and the identity and access rules stop the program on failure.
 */
#include "config/context.hpp"

#include <utility>

#include "config/app_config.hpp"
#include "config/capability.hpp"

namespace lumivane::config {

namespace generated {
extern const std::string_view START_PAGE_BROTLI;
extern const std::size_t START_PAGE_SIZE;
extern const std::string_view START_PAGE_SCRIPT_HASH;
}  // namespace generated

tk::EmbeddedAssetTable make_embedded_asset_table() {
  tk::EmbeddedAssetTable table;
  // The generated page and its policy hash are registered under the same path.
  table.add(START_PAGE_PATH, {generated::START_PAGE_BROTLI, generated::START_PAGE_SIZE});
  table.add_policy_hash(START_PAGE_PATH, generated::START_PAGE_SCRIPT_HASH);
  return table;
}

tk::ApplicationContext build_application_context(tk::EmbeddedAssetTable assets) {
  tk::ApplicationContext context;
  context.config = build_application_config();
  context.assets = std::make_unique<tk::EmbeddedAssetTable>(std::move(assets));
  context.default_window_icon = default_window_icon();
  context.app_icon = std::nullopt;
  context.package = package_identity();
  context.access = build_access_rules();
  context.global_script = std::nullopt;
  return context;
}

void ContextSlot::put(tk::ApplicationContext context) {
  std::lock_guard lock(mutex_);
  // A value already there is released first, then replaced.
  context_.reset();
  context_.emplace(std::move(context));
}

std::optional<tk::ApplicationContext> ContextSlot::take() {
  std::lock_guard lock(mutex_);
  std::optional<tk::ApplicationContext> out(std::move(context_));
  // Moving out of an optional leaves it engaged with a moved-from value; the reset makes the slot
  // empty.
  context_.reset();
  return out;
}

namespace {
tk::ApplicationContext build_context_forward(tk::EmbeddedAssetTable assets) {
  return build_application_context(std::move(assets));
}
}  // namespace

void context_thread_main(tk::EmbeddedAssetTable assets, std::shared_ptr<ContextSlot> slot) {
  // The slot arrives by value, so this thread holds its own reference until it returns.
  slot->put(build_context_forward(std::move(assets)));
  // The thread's reference to the slot ends with this scope.
}

}  // namespace lumivane::config
