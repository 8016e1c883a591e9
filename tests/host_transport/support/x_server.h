// A real X server of a test's own (Xvfb on a free display number), and what
// a test reads back from it: a top-level window found by its title, and
// the pixels the server holds for it.
#ifndef ZEL_TESTS_X_SERVER_H
#define ZEL_TESTS_X_SERVER_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zel::test {

struct Capture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // empty when the window was not found
};

class XServer {
 public:
  XServer();  // starts Xvfb; available() says whether it came up
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool available() const { return !display_.empty(); }
  // Ends the server, as a session that closes does.
  void stop();
  const std::string& display() const { return display_; }  // for DISPLAY, ":N"
  // The pixels of the first top-level window whose title starts with
  // `title`, as the X server holds them.
  Capture capture(const std::string& title) const;
  bool has_window(const std::string& title) const;
  // The whole title of that window; empty when there is none.
  std::string title(const std::string& title_start) const;
  // Asks the window to close, as a window manager's close button does.
  bool close_window(const std::string& title) const;

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace zel::test

#endif
