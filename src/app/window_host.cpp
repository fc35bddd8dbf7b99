#include <future>

#include "app/app.h"
#include "platform/main_thread.h"
#include "platform/monitors.h"

namespace vellumark::app {
namespace {

// The answer of a request carried to the main thread; once the program's main loop has ended it
// is "The application has ended", given at once.
template <class R>
R answer_of(std::future<R> request) {
  try {
    return request.get();
  } catch (const platform::MainLoopEnded& ended) {
    return Error(ended.what());
  }
}

// Carries each request to the main thread, where the windows live, and waits for its result.
class PlatformWindowHost final : public commands::WindowHost {
 public:
  explicit PlatformWindowHost(platform::App& app) : app_(app) {}

  Result<bool> focus_if_open(const std::string& label) override {
    return answer_of(platform::run_on_main([this, label]() -> Result<bool> {
      platform::Window* window = app_.find_window(label);
      if (window == nullptr) return false;
      VM_TRY(window->focus());
      return true;
    }));
  }

  Status open_note_window(const commands::NoteWindowSpec& spec) override {
    return answer_of(platform::run_on_main([this, spec]() -> Status {
      platform::WindowDefinition definition;
      definition.label = spec.label;
      definition.page = spec.page;
      definition.title = spec.title;
      definition.x = spec.x;
      definition.y = spec.y;
      definition.width = spec.width;
      definition.height = spec.height;
      definition.decorated = false;
      definition.transparent = true;
      definition.resizable = true;
      definition.visible = true;
      definition.focused = true;
      auto window = app_.create_window(definition);
      if (!window.ok()) return std::move(window).error();
      return ok_status();
    }));
  }

  Result<bool> close_if_open(const std::string& label) override {
    return answer_of(platform::run_on_main([this, label]() -> Result<bool> {
      platform::Window* window = app_.find_window(label);
      if (window == nullptr) return false;
      window->close();
      return true;
    }));
  }

  bool intersects_a_monitor(int32_t x, int32_t y, int32_t width, int32_t height) override {
    try {
      return platform::run_on_main([=] { return platform::intersects_a_monitor(x, y, width, height); }).get();
    } catch (const platform::MainLoopEnded&) {
      return false;  // no monitor to show on; opening the window fails next
    }
  }

 private:
  platform::App& app_;
};

}  // namespace

std::unique_ptr<commands::WindowHost> make_window_host(platform::App& app) {
  return std::make_unique<PlatformWindowHost>(app);
}

}  // namespace vellumark::app
