/*
 * Runs an Xvfb as a child process and inspects it as an ordinary X client would. The constructor
 * starts the server and reads the display number it reports through a pipe into display_, which
 * the queries then use to connect. A query opens its own connection, looks for the window by the
 * start of its title, does its work and closes the connection again, so the only state shared
 * between calls is the process id and the display name. Stopping kills the child and waits for it.
 */
#include "x_server.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace zel::test {

namespace {

// Searches depth first and returns the first match, or 0 when there is none. A child's own title
// is tested before its descendants, so an outer window wins over one nested in it.
Window find_window(Display* display, Window parent, const std::string& title) {
  Window root = 0, up = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display, parent, &root, &up, &children, &count) == 0) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    char* name = nullptr;
    if (XFetchName(display, children[i], &name) != 0 && name != nullptr) {
      // rfind from position 0 can match only at the very start, so "ab" finds "abc" but not "cab".
      if (std::string(name).rfind(title, 0) == 0) found = children[i];
      XFree(name);
    }
    if (found == 0) found = find_window(display, children[i], title);
  }
  if (children != nullptr) XFree(children);
  return found;
}

// A window can go between finding it and asking about it; Xlib's default
// handler would end the test for that.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

XServer::XServer() {
  XSetErrorHandler(ignore_x_error);
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return;
  const std::string fd = std::to_string(ready[1]);
  const char* argv[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1200x24",
                        "-nolisten", "tcp", "-noreset", nullptr};
  pid_ = fork();
  if (pid_ == 0) {
    // The server goes with the test, even when a time-out kills the test.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Both pipe ends close on exec; clearing the flag on the write end alone lets the server
    // inherit it under the number given after -displayfd.
    fcntl(ready[1], F_SETFD, 0);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execvp("Xvfb", const_cast<char**>(argv));
    _exit(127);  // not installed: the pipe closes and available() says so
  }
  // With this copy left open, a server that failed to start would not show as end of file, and the
  // loop below would sit out its ten seconds.
  close(ready[1]);
  if (pid_ < 0) {
    close(ready[0]);
    return;
  }
  std::string number;
  pollfd wait{ready[0], POLLIN, 0};
  char c = 0;
  while (poll(&wait, 1, 10000) == 1 && read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  if (!number.empty()) display_ = ":" + number;
}

XServer::~XServer() { stop(); }

void XServer::stop() {
  // Guards a second call, such as the destructor's after an explicit stop: kill with -1 would
  // signal all processes the test may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool XServer::has_window(const std::string& title) const {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return false;
  const bool found = find_window(display, DefaultRootWindow(display), title) != 0;
  XCloseDisplay(display);
  return found;
}

std::string XServer::title(const std::string& title_start) const {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return "";
  std::string whole;
  const Window window = find_window(display, DefaultRootWindow(display), title_start);
  char* name = nullptr;
  if (window != 0 && XFetchName(display, window, &name) != 0 && name != nullptr) {
    whole = name;
    XFree(name);
  }
  XCloseDisplay(display);
  return whole;
}

bool XServer::close_window(const std::string& title) const {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return false;
  const Window window = find_window(display, DefaultRootWindow(display), title);
  if (window != 0) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // An empty event mask delivers the event to the client that created the window. A true result
    // means the request was sent, not that the window has closed.
    XSendEvent(display, window, False, NoEventMask, &event);
    XFlush(display);
  }
  XCloseDisplay(display);
  return window != 0;
}

Capture XServer::capture(const std::string& title) const {
  Capture capture;
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return capture;
  const Window window = find_window(display, DefaultRootWindow(display), title);
  XWindowAttributes attributes{};
  if (window != 0 && XGetWindowAttributes(display, window, &attributes) != 0) {
    XImage* image = XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap);
    if (image != nullptr) {
      capture.width = attributes.width;
      capture.height = attributes.height;
      for (int y = 0; y < capture.height; ++y)
        for (int x = 0; x < capture.width; ++x) {
          const unsigned long pixel = XGetPixel(image, x, y);
          // The shifts fit a layout with red in bits 16 to 23, green in 8 to 15 and blue in 0 to
          // 7: 0x123456 gives 0x12, 0x34, 0x56.
          capture.rgb.push_back(static_cast<uint8_t>((pixel & image->red_mask) >> 16));
          capture.rgb.push_back(static_cast<uint8_t>((pixel & image->green_mask) >> 8));
          capture.rgb.push_back(static_cast<uint8_t>(pixel & image->blue_mask));
        }
      XDestroyImage(image);
    }
  }
  XCloseDisplay(display);
  return capture;
}

}  // namespace zel::test
