#include "vnc_output.h"

#include <fcntl.h>
#include <rfb/rfb.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "log.h"
#include "secret_file.h"
#include "unique_fd.h"
#include "viewer_door.h"
#include "vnc_viewers.h"

namespace zel::host {

namespace {

// libvncserver's errors go to the host's log, one line each; its chatter
// (per-client statistics, encodings) does not.
void vnc_log(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // Wrong passwords are logged once per burst, by PasswordThrottle; a
  // viewer that went without a goodbye (a browser tab closed) is logged as
  // leaving, by viewer_left.
  if (std::strstr(text, "password check failed") != nullptr ||
      std::strstr(text, "read: Connection reset by peer") != nullptr)
    return;
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
  log_line("vnc: %s", text);
}

void quiet(const char*, ...) {}

void ignore_key(rfbBool, rfbKeySym, rfbClientPtr) {}
void ignore_pointer(int, int, int, rfbClientPtr) {}
void ignore_cut_text(char*, int, rfbClientPtr) {}

class VncOutput;
VncOutput& output_of(rfbClientPtr client) {
  return *static_cast<VncOutput*>(client->screen->screenData);
}

class VncOutput final : public Output {
 public:
  VncOutput(const OutputOptions& options, int32_t width, int32_t height, DoorSockets handed)
      : address_(options.vnc_address), port_(options.vnc_port),
        password_file_(options.vnc_password_file), max_viewers_(options.vnc_max_viewers),
        width_(width != 0 ? width : kUnsizedDisplayWidth),
        height_(height != 0 ? height : kUnsizedDisplayHeight), handed_(std::move(handed)),
        pixels_(size_t(width_) * height_ * 4, 0) {
    if (!options.vnc_address.empty())
      doors_.emplace_back(ViewerDoor::Kind::kVnc, options.vnc_address, options.vnc_port);
    if (!options.web_address.empty())
      doors_.emplace_back(ViewerDoor::Kind::kWeb, options.web_address, options.web_port);
  }
  ~VncOutput() override { close(); }

  const char* name() const override { return address_.empty() ? "web" : "vnc"; }
  const char* show_span() const override { return "vnc update"; }
  bool live() const override { return true; }
  // rfbProcessEvents waits on the viewers' sockets itself.
  std::chrono::milliseconds idle_interval() const override { return std::chrono::milliseconds(1); }

  bool open(std::string& why) override {
    if (!password_file_.empty() && !read_password(why)) return false;
    rfbLog = quiet;
    rfbErr = vnc_log;
    int no_arguments = 0;
    screen_ = rfbGetScreen(&no_arguments, nullptr, width_, height_, 8, 3, 4);
    if (screen_ == nullptr) {
      why = "cannot set up the VNC screen";
      return false;
    }
    screen_->frameBuffer = reinterpret_cast<char*>(pixels_.data());
    screen_->desktopName = "zel-host";
    screen_->cursor = nullptr;  // a display shows the frames alone, with no pointer drawn in
    screen_->alwaysShared = TRUE;
    // A viewer that stops reading holds up the others only this long (ms)
    // before it is dropped; the guests are never held up by it.
    screen_->maxClientWait = 2000;
    // The library listens on nothing: viewers come in through the doors, onto
    // descriptors it can wait on (ViewerSlots).
    screen_->port = 0;
    screen_->ipv6port = 0;
    screen_->httpPort = 0;
    screen_->screenData = this;
    screen_->kbdAddEvent = ignore_key;
    screen_->ptrAddEvent = ignore_pointer;
    screen_->setXCutText = ignore_cut_text;
    screen_->newClientHook = [](rfbClientPtr client) { return output_of(client).viewer_came(client); };
    if (!passwords_.empty()) {
      screen_->authPasswdData = passwords_.data();
      screen_->passwordCheck = [](rfbClientPtr client, const char* response, int length) {
        return output_of(client).check_password(client, response, length);
      };
    }
    rfbInitServer(screen_);
    if (!slots_.fill(max_viewers_)) {
      why = "no descriptors below " + std::to_string(FD_SETSIZE) + " for " +
            std::to_string(max_viewers_) + " viewers";
      close();
      return false;
    }
    for (ViewerDoor& door : doors_) {
      UniqueFd& handed = door.kind() == ViewerDoor::Kind::kVnc ? handed_.vnc : handed_.web;
      if (!door.open(why, std::move(handed))) {
        close();
        return false;
      }
    }
    handed_ = {};  // those no door took
    const char* password = passwords_.empty() ? ", no password" : ", with the password from the file";
    if (!address_.empty())
      log_line("VNC viewers can watch on %s:%u (view-only%s)", address_.c_str(), port_, password);
    for (const ViewerDoor& door : doors_)
      if (door.kind() == ViewerDoor::Kind::kWeb)
        log_line("browser view on http://%s/ (view-only%s)", door.own_host().c_str(), password);
    return true;
  }

  void show(const OutputFrame& frame) override {
    if (frame.frame != nullptr && (frame.frame->width != width_ || frame.frame->height != height_))
      resize(frame.frame->width, frame.frame->height);
    if (frame.frame != nullptr && frame.frame != shown_) {
      shown_ = frame.frame;
      const uint8_t* in = shown_->rgb.data();
      uint8_t* out = pixels_.data();
      for (size_t i = 0, count = size_t(width_) * height_; i < count; ++i, in += 3, out += 4) {
        out[0] = in[0];
        out[1] = in[1];
        out[2] = in[2];
      }
      rfbMarkRectAsModified(screen_, 0, 0, width_, height_);
    }
    let_viewers_in();
    rfbProcessEvents(screen_, 0);
  }

  void idle() override {
    let_viewers_in();
    rfbProcessEvents(screen_, 10000);
  }

  // A viewer that stopped reading holds the library's write for seconds:
  // its socket is shut, so that the write fails at once.
  void interrupt() override {
    std::lock_guard lock(viewer_sockets_mutex_);
    for (const auto& [client, socket] : viewer_sockets_) shutdown(socket, SHUT_RDWR);
  }

  void close() override {
    if (screen_ == nullptr) return;
    rfbShutdownServer(screen_, TRUE);
    rfbScreenCleanup(screen_);
    screen_ = nullptr;
    std::lock_guard lock(doors_mutex_);
    doors_.clear();
  }

  // From the main thread, for the host that replaces this one: copies of
  // the doors' sockets, which let no viewer in here from then on, unless
  // they are taken back (that host failed to start).
  void hand_over_doors(DoorSockets& doors) override {
    std::lock_guard lock(doors_mutex_);
    for (const ViewerDoor& door : doors_) {
      UniqueFd copy(fcntl(door.listening_socket(), F_DUPFD_CLOEXEC, 0));
      (door.kind() == ViewerDoor::Kind::kVnc ? doors.vnc : doors.web) = std::move(copy);
    }
    doors_handed_over_ = true;
  }
  void take_doors_back() override {
    std::lock_guard lock(doors_mutex_);
    doors_handed_over_ = false;
  }

 private:
  // The display took the size of the first guest's screen; viewers that
  // can follow a new size are told it.
  void resize(int32_t width, int32_t height) {
    width_ = width;
    height_ = height;
    std::vector<uint8_t> pixels(size_t(width) * height * 4, 0);
    rfbNewFramebuffer(screen_, reinterpret_cast<char*>(pixels.data()), width, height, 8, 3, 4);
    pixels_.swap(pixels);  // the old ones only once the library has let them go
    shown_ = nullptr;
    log_line("VNC display: %dx%d", width, height);
  }

  // Viewers at the doors, each handed to the library or refused.
  void let_viewers_in() {
    std::lock_guard lock(doors_mutex_);
    if (doors_handed_over_) return;  // the next host lets them in
    for (ViewerDoor& door : doors_) {
      door.serve([&](UniqueFd socket, const std::string& from) {
        // Held back after wrong passwords, or while another viewer of its
        // guesser has yet to answer: closed unheard, and not logged (the
        // burst's line said so).
        const std::string guesser = passwords_.empty() ? from : guesser_of(socket.get(), from);
        const void* stale = nullptr;
        if (!passwords_.empty() && !throttle_.may_try(guesser, stale)) return;
        // Shut, it ends in the library's next round, which sees it gone.
        if (stale != nullptr) shutdown(static_cast<const rfbClientRec*>(stale)->sock, SHUT_RDWR);
        if (viewers_ >= max_viewers_) {
          refuse(from.c_str(), "%u viewers watch already (--vnc-max-viewers)", viewers_);
          return;
        }
        // A slot given up by a viewer that left is taken again first.
        slots_.fill(max_viewers_ - viewers_);
        const int slot = slots_.take(std::move(socket));
        if (slot < 0) {
          refuse(from.c_str(), "no descriptor below %d is free for it", FD_SETSIZE);
          return;
        }
        through_web_door_ = door.kind() == ViewerDoor::Kind::kWeb;
        arriving_guesser_ = &guesser;
        rfbNewClient(screen_, slot);  // the library owns the slot from here, and closes it
        arriving_guesser_ = nullptr;
        through_web_door_ = false;
      });
    }
  }

  void refuse(const char* from, const char* format, unsigned number) {
    uint64_t held_back = 0;
    if (!refusals_.admit(format, held_back)) return;
    char reason[128];
    std::snprintf(reason, sizeof reason, format, number);
    if (held_back != 0)
      log_line("VNC viewer from %s refused: %s (and %llu more since the last such line)", from,
               reason, static_cast<unsigned long long>(held_back));
    else
      log_line("VNC viewer from %s refused: %s", from, reason);
  }

  rfbBool check_password(rfbClientPtr client, const char* response, int length) {
    const rfbBool right = rfbCheckPasswordByList(client, response, length);
    const std::string& guesser = guessers_[client];
    if (right) throttle_.succeeded(guesser);
    else throttle_.failed(guesser);
    return right;
  }

  enum rfbNewClientAction viewer_came(rfbClientPtr client) {
    // The library makes a WebSocket of any upgrade it reads; the VNC door
    // refuses those before, and one that came too late to be seen there is
    // refused here.
    if (client->wsctx != nullptr && !through_web_door_) {
      log_line("VNC viewer from %s refused: a WebSocket on the VNC port (the browser view is --web)",
               client->host);
      return RFB_CLIENT_REFUSE;
    }
    ++viewers_;
    {
      std::lock_guard lock(viewer_sockets_mutex_);
      viewer_sockets_[client] = client->sock;
    }
    guessers_[client] = *arriving_guesser_;
    if (!passwords_.empty()) throttle_.guessing(*arriving_guesser_, client);
    client->viewOnly = TRUE;
    client->clientGoneHook = [](rfbClientPtr gone) { output_of(gone).viewer_left(gone); };
    log_line("VNC viewer connected from %s%s", client->host, through_web_door_ ? " (browser view)" : "");
    return RFB_CLIENT_ACCEPT;
  }

  void viewer_left(rfbClientPtr client) {
    --viewers_;
    {
      std::lock_guard lock(viewer_sockets_mutex_);
      viewer_sockets_.erase(client);
    }
    if (auto guesser = guessers_.find(client); guesser != guessers_.end()) {
      throttle_.left(guesser->second, client);
      guessers_.erase(guesser);
    }
    log_line("VNC viewer %s left", client->host);
  }

  // The password is the file's first line; it is never logged.
  bool read_password(std::string& why) {
    std::string line;
    if (!read_secret_file(password_file_, line, why)) return false;
    password_.assign(line.begin(), line.end());
    password_.push_back('\0');
    passwords_ = {password_.data(), nullptr};
    return true;
  }

  const std::string address_;
  const uint16_t port_;
  const std::string password_file_;
  const uint32_t max_viewers_;
  int32_t width_, height_;
  DoorSockets handed_;  // from the host this one replaces, until open()
  std::mutex doors_mutex_;  // the doors are handed over from the main thread
  std::vector<ViewerDoor> doors_;
  bool doors_handed_over_ = false;
  bool through_web_door_ = false;  // while a viewer from the browser view's door is handed over
  ViewerSlots slots_;
  uint32_t viewers_ = 0;  // handed to the library and not gone yet
  std::mutex viewer_sockets_mutex_;  // interrupt() comes from another thread
  std::map<rfbClientPtr, int> viewer_sockets_;
  BurstLimiter refusals_;
  PasswordThrottle throttle_;
  std::map<rfbClientPtr, std::string> guessers_;  // of the viewers let in (guesser_of)
  const std::string* arriving_guesser_ = nullptr;  // while a viewer is handed to the library
  std::vector<uint8_t> pixels_;  // 32-bit pixels, red in the first byte
  std::vector<char> password_;
  std::vector<char*> passwords_;  // null-terminated list, as libvncserver wants
  rfbScreenInfoPtr screen_ = nullptr;
  std::shared_ptr<const Frame> shown_;
};

}  // namespace

std::unique_ptr<Output> make_vnc_output(const OutputOptions& options, int32_t width, int32_t height,
                                        DoorSockets handed) {
  return std::make_unique<VncOutput>(options, width, height, std::move(handed));
}

}  // namespace zel::host
