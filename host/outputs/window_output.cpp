#include "window_output.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xlib.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace zel::host {

namespace {

using Clock = std::chrono::steady_clock;

// An X server that goes away (a session ending, a remote display dropped)
// must not take the host and its guests with it: Xlib's default is to end
// the process. With these, it marks the connection dead and returns.
std::atomic<bool> display_lost{false};
int on_display_error(Display*) { return 0; }
void on_display_lost(Display*, void*) { display_lost = true; }

// SDL's own messages go to the host's log like every other line.
void sdl_log(void*, int, SDL_LogPriority, const char* message) { log_line("window: %s", message); }

class WindowOutput final : public Output {
 public:
  WindowOutput(const OutputOptions& options, int32_t width, int32_t height)
      : width_(width), height_(height), scale_(options.window_scale), title_(options.window_title),
        exit_on_close_(options.exit_on_close) {}

  const char* name() const override { return "window"; }
  const char* show_span() const override { return "draw window"; }
  bool live() const override { return true; }
  std::chrono::milliseconds idle_interval() const override { return std::chrono::milliseconds(15); }

  bool open(std::string& why) override {
    // The host takes its signals through a signalfd; SDL must not catch them.
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "nearest");
    // SDL's own renderer onto the window's surface: the same exact pixels on
    // every machine, and no GL library whose clean-up at exit would wait
    // for a display that went away.
    SDL_SetHint(SDL_HINT_RENDER_DRIVER, "software");
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    SDL_SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    const char* x_display = std::getenv("DISPLAY");
    const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
    const bool x_set = x_display != nullptr && *x_display != '\0';
    const bool wayland_set = wayland_display != nullptr && *wayland_display != '\0';
    if (!x_set && !wayland_set) {
      why = "no window can be opened: no display (DISPLAY or WAYLAND_DISPLAY is not set)";
      return false;
    }
    // Only the display named: a Wayland probe with none set prints lines of its own.
    if (!wayland_set) SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11");
    const std::string named = wayland_set ? std::string("WAYLAND_DISPLAY=") + wayland_display
                                          : std::string("DISPLAY=") + x_display;
    SDL_LogSetOutputFunction(sdl_log, nullptr);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      why = "no window can be opened on " + named + ": " + SDL_GetError();
      return false;
    }
    // A display that cannot be reached leaves SDL with drivers that show nothing.
    const std::string driver = SDL_GetCurrentVideoDriver();
    if (driver == "offscreen" || driver == "dummy") {
      why = "no window can be opened: cannot reach the display " + named;
      return false;
    }
    fit_to_screen();
    window_ = SDL_CreateWindow(title_.c_str(), SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                               scaled(width_), scaled(height_), SDL_WINDOW_SHOWN | SDL_WINDOW_RESIZABLE);
    if (window_ != nullptr) renderer_ = SDL_CreateRenderer(window_, -1, 0);
    if (renderer_ != nullptr)
      texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_RGB24, SDL_TEXTUREACCESS_STREAMING,
                                   width_, height_);
    if (texture_ == nullptr) {
      why = std::string("cannot create the window: ") + SDL_GetError();
      close();
      return false;
    }
    SDL_SysWMinfo system{};
    SDL_VERSION(&system.version);
    if (SDL_GetWindowWMInfo(window_, &system) && system.subsystem == SDL_SYSWM_X11) {
      XSetIOErrorHandler(on_display_error);
      XSetIOErrorExitHandler(system.info.x11.display, on_display_lost, nullptr);
    }
    log_line("window open: %dx%d at scale %g (%s)", width_, height_, scale_,
             SDL_GetCurrentVideoDriver());
    second_start_ = Clock::now();
    redraw();
    return true;
  }

  void show(const OutputFrame& frame) override {
    pump_events();
    if (lost()) return;
    if (window_ == nullptr) return;
    guests_ = frame.guests;
    // The rate at which the guests present, which may be far above what
    // the window shows at its refresh rate.
    presented_ = frame.number;
    if (frame.frame != nullptr && frame.frame != shown_) {
      shown_ = frame.frame;
      SDL_UpdateTexture(texture_, nullptr, shown_->rgb.data(), shown_->width * 3);
      redraw();
    }
    update_title();
  }

  void idle() override {
    if (!lost()) pump_events();
  }

  // SDL's video subsystem stays up until the process ends: quitting it
  // unloads the display libraries SDL loaded, and the leak checker could no
  // longer tell whose memory they kept.
  void close() override {
    if (!lost()) destroy_window();
  }

 private:
  void destroy_window() {
    if (texture_ != nullptr) SDL_DestroyTexture(texture_);
    if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
    if (window_ != nullptr) SDL_DestroyWindow(window_);
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
  }

  int scaled(int side) const { return std::max(1, static_cast<int>(std::lround(side * scale_))); }

  // A window larger than the screen's usable part is made smaller to fit,
  // keeping the display's shape.
  void fit_to_screen() {
    SDL_Rect usable{};
    if (SDL_GetDisplayUsableBounds(0, &usable) != 0 || usable.w <= 0 || usable.h <= 0) return;
    const double fit = std::min(double(usable.w) / width_, double(usable.h) / height_);
    if (fit >= scale_) return;
    log_line("window: %dx%d at scale %g is larger than the screen (%dx%d); scale %.3g instead",
             width_, height_, scale_, usable.w, usable.h, fit);
    scale_ = fit;
  }

  // The frame fills the window as far as its shape allows; the rest is black.
  void redraw() {
    SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 255);
    SDL_RenderClear(renderer_);
    int w = 0, h = 0;
    SDL_GetRendererOutputSize(renderer_, &w, &h);
    const double fit = std::min(double(w) / width_, double(h) / height_);
    const int shown_w = std::max(1, static_cast<int>(std::lround(width_ * fit)));
    const int shown_h = std::max(1, static_cast<int>(std::lround(height_ * fit)));
    const SDL_Rect place{(w - shown_w) / 2, (h - shown_h) / 2, shown_w, shown_h};
    if (shown_ != nullptr) SDL_RenderCopy(renderer_, texture_, nullptr, &place);
    SDL_RenderPresent(renderer_);
  }

  // Once the display is gone, nothing more is asked of it; what SDL holds
  // for the window is left as it is.
  bool lost() {
    if (!display_lost || window_ == nullptr) return display_lost;
    log_line("the window's display went away; the host goes on without it");
    texture_ = nullptr;
    renderer_ = nullptr;
    window_ = nullptr;
    return true;
  }

  void pump_events() {
    if (lost()) return;
    SDL_Event event;
    while (window_ != nullptr && SDL_PollEvent(&event)) {
      const bool closed = event.type == SDL_QUIT ||
                          (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE);
      if (closed) {
        log_line(exit_on_close_ ? "window closed; stopping" : "window closed; the host goes on");
        if (exit_on_close_) kill(getpid(), SIGTERM);  // the same orderly stop as a signal
        destroy_window();
        return;
      }
      if (event.type == SDL_WINDOWEVENT && (event.window.event == SDL_WINDOWEVENT_EXPOSED ||
                                            event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED))
        redraw();
    }
  }

  void update_title() {
    const Clock::time_point now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - second_start_).count();
    if (elapsed < 1.0) return;
    char title[256];
    std::snprintf(title, sizeof title, "%s: %dx%d, %.1f fps, %u guest%s", title_.c_str(), width_, height_,
                  double(presented_ - presented_at_second_start_) / elapsed, guests_,
                  guests_ == 1 ? "" : "s");
    SDL_SetWindowTitle(window_, title);
    presented_at_second_start_ = presented_;
    second_start_ = now;
  }

  const int width_, height_;
  double scale_;
  const std::string title_;
  const bool exit_on_close_;
  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  std::shared_ptr<const Frame> shown_;
  uint64_t presented_ = 0;
  uint64_t presented_at_second_start_ = 0;
  uint32_t guests_ = 0;
  Clock::time_point second_start_;
};

}  // namespace

std::unique_ptr<Output> make_window_output(const OutputOptions& options, int32_t width, int32_t height) {
  return std::make_unique<WindowOutput>(options, width, height);
}

}  // namespace zel::host
