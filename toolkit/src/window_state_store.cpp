#include <condition_variable>
#include <mutex>
#include <thread>

#include "toolkit/services.hpp"
#include "window_placement.hpp"
#include "window_state_file.hpp"

namespace tk {
namespace {

constexpr std::string_view kTarget = "toolkit::window_state";

// Writes the newest document on its own thread, so that a burst of move and
// resize events never waits on the disk; identical documents are skipped.
class Writer {
 public:
  ~Writer() { stop(); }

  void set_file(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
  }

  void submit(std::string contents) {
    std::lock_guard lock(mutex_);
    if (contents == last_submitted_) return;
    last_submitted_ = contents;
    pending_ = std::move(contents);
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { loop(); });
    cv_.notify_all();
  }

  // Waits until everything submitted is on disk.
  void flush() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) {
      write_pending(lock);
      return;
    }
    cv_.wait(lock, [this] { return !pending_ && !writing_; });
  }

  void stop() {
    {
      std::unique_lock lock(mutex_);
      if (!thread_.joinable()) {
        write_pending(lock);
        stopping_ = true;
        return;
      }
      stopping_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return pending_ || stopping_; });
      if (!pending_ && stopping_) return;
      write_pending(lock);
      cv_.notify_all();
    }
  }

  // Called with the lock held; releases it around the disk write.
  void write_pending(std::unique_lock<std::mutex>& lock) {
    if (!pending_ || file_.empty()) return;
    std::string contents = std::move(*pending_);
    pending_.reset();
    auto file = file_;
    writing_ = true;
    lock.unlock();
    Status saved = window_state::save_atomically(file, contents);
    if (!saved) log::warn(kTarget, "cannot save the window state: {}", saved.error().message);
    lock.lock();
    writing_ = false;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::filesystem::path file_;
  std::optional<std::string> pending_;
  std::string last_submitted_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// Whether the window's size is saved and restored: only when the user can
// resize it. A window the user cannot resize has the size its program gives
// it; a size saved for it can only be stale (earlier runs kept a decorated
// window's frame in it).
bool saves_size(const AppWindow& window) { return window.is_resizable().value_or(true); }

}  // namespace

struct WindowStateStore::Impl {
  std::string file_name;
  WindowStateFlags flags;
  std::filesystem::path file;

  std::mutex mutex;
  window_state::SavedWindows windows;
  std::optional<std::string> load_problem;  // reported once the log is up
  Writer writer;

  // The log facility starts after this service: hold the warning until a
  // later call, when it can be read.
  void report_load_problem() {
    std::optional<std::string> problem;
    {
      std::lock_guard lock(mutex);
      problem.swap(load_problem);
    }
    if (problem) log::warn(kTarget, "ignoring the saved window state: {}", *problem);
  }

  void capture(const AppWindow& window) {
    auto maximized = window.is_maximized();
    auto fullscreen = window.is_fullscreen();
    if (!maximized || !fullscreen) return;  // the window is gone
    auto minimized = window.is_minimized();
    auto visible = window.is_visible();
    const bool save_size = saves_size(window);
    std::optional<PhysicalSize> size;
    std::optional<PhysicalPosition> position;
    // Keep the normal geometry, so that leaving maximized or fullscreen restores it.
    if (!*maximized && !*fullscreen && !(minimized && *minimized)) {
      // The inner size, which is what restoring sets: the frame of a
      // decorated window would otherwise be added once per run.
      if (auto s = window.inner_size(); s && s->width > 0 && s->height > 0) size = *s;
      if (auto p = window.outer_position()) position = *p;
    }
    std::lock_guard lock(mutex);
    auto& saved = windows[window.label()];
    if (flags.maximized) saved.maximized = *maximized;
    if (flags.fullscreen) saved.fullscreen = *fullscreen;
    if (flags.visible && visible) saved.visible = *visible;
    if (flags.size && !save_size) {
      saved.size.reset();
    } else if (flags.size && size) {
      saved.size = size;
    }
    if (flags.position && position) saved.position = position;
  }

  void submit() {
    std::string contents;
    {
      std::lock_guard lock(mutex);
      contents = window_state::to_json(windows).dump(2) + "\n";
    }
    writer.submit(std::move(contents));
  }
};

WindowStateStore::WindowStateStore(std::string file_name, WindowStateFlags flags) : impl_(std::make_unique<Impl>()) {
  impl_->file_name = std::move(file_name);
  impl_->flags = flags;
}

WindowStateStore::~WindowStateStore() = default;

std::filesystem::path WindowStateStore::file_path() const { return impl_->file; }

Status WindowStateStore::initialize(const ApplicationHandle& app) {
  impl_->file = paths::config_dir(app.config().identifier) / impl_->file_name;
  impl_->writer.set_file(impl_->file);
  window_state::remove_stale_temporaries(impl_->file);
  auto loaded = window_state::load(impl_->file);
  std::lock_guard lock(impl_->mutex);
  if (loaded) {
    impl_->windows = std::move(*loaded);
  } else {
    impl_->windows.clear();
    impl_->load_problem = loaded.error().message;
  }
  return {};
}

void WindowStateStore::on_window_created(const AppWindow& window) {
  impl_->report_load_problem();
  std::optional<window_state::SavedWindow> saved;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->windows.find(window.label());
    if (it != impl_->windows.end()) saved = it->second;
  }
  const WindowStateFlags& flags = impl_->flags;
  if (saved) {
    // Only where the window can be reached: on a connected monitor, and no
    // larger than it. What is applied is what the next save keeps.
    window_placement::Placement wanted;
    if (flags.size && saves_size(window)) wanted.size = saved->size;
    if (flags.position) wanted.position = saved->position;
    std::optional<PhysicalSize> current;
    if (auto s = window.inner_size()) current = *s;
    auto monitors = window.monitors();
    auto placement = window_placement::reachable(wanted, current, monitors ? *monitors : std::vector<Monitor>{});
    // Normal geometry first, so that unmaximizing later returns to it.
    if (placement.size) (void)window.set_size(*placement.size);
    if (placement.position) (void)window.set_position(*placement.position);
    {
      std::lock_guard lock(impl_->mutex);
      auto& entry = impl_->windows[window.label()];
      if (flags.size) entry.size = placement.size;
      if (flags.position) entry.position = placement.position;
    }
    if (flags.maximized && saved->maximized) (void)window.maximize();
    if (flags.fullscreen && saved->fullscreen) (void)window.set_fullscreen(true);
    // A window saved hidden is not hidden again: a main window that never
    // shows would leave the user with no way in.
    if (flags.visible && saved->visible) {
      if (auto v = window.is_visible(); v && !*v) (void)window.show();
    }
  }
  impl_->capture(window);
}

void WindowStateStore::on_window_event(const AppWindow& window, const WindowEvent& event) {
  impl_->report_load_problem();
  switch (event.kind) {
    case WindowEventKind::Resized:
    case WindowEventKind::Moved:
    case WindowEventKind::StateChanged:
      impl_->capture(window);
      impl_->submit();
      break;
    case WindowEventKind::CloseRequested:
      impl_->capture(window);
      impl_->submit();
      impl_->writer.flush();
      break;
    case WindowEventKind::Destroyed:
      impl_->submit();
      impl_->writer.flush();
      break;
    default:
      break;
  }
}

void WindowStateStore::on_exit() {
  impl_->report_load_problem();
  impl_->submit();
  impl_->writer.stop();
}

}  // namespace tk
