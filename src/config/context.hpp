#pragma once

// The application context: configuration, start page, icon, package identity
// and access rules, built once per start on its own thread.

#include <memory>
#include <mutex>
#include <optional>

#include "toolkit/app.hpp"
#include "toolkit/embedded_asset_table.hpp"

namespace lumivane::config {

inline constexpr std::string_view START_PAGE_PATH = "/index.html";

// The start page, compressed at build time, with its script hash.
tk::EmbeddedAssetTable make_embedded_asset_table();

// Straight-line work on data built into the program; no error result.
tk::ApplicationContext build_application_context(tk::EmbeddedAssetTable assets);

// Shared by run and the context-creation thread; holds nothing or one
// finished context. The shared_ptr's count is atomic, so whichever side lets
// go last frees it.
class ContextSlot {
 public:
  void put(tk::ApplicationContext context);
  // Moves the context out, leaving the slot empty.
  std::optional<tk::ApplicationContext> take();

 private:
  std::mutex mutex_;
  std::optional<tk::ApplicationContext> context_;
};

// Body of the context-creation thread: builds the context and moves it into the slot.
void context_thread_main(tk::EmbeddedAssetTable assets, std::shared_ptr<ContextSlot> slot);

}  // namespace lumivane::config
