/*
 * Takes TCP connections on an IPv4 listening socket and decides from their first bytes whether to
 * hand each one on or to answer and close it. serve() queues arrivals in waiting_ with a deadline,
 * then runs look_at over the queue, which branches by kind_ into the VNC or the web check. The
 * bytes are only peeked at, so a socket handed over still holds its whole request for the library
 * to read. open() has to succeed before serve() is of use.
 */
#include "viewer_door.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace zel::host {

namespace {

// How long a viewer may take to say what it is: a VNC viewer says nothing
// first (the server speaks first), so silence this long means one.
constexpr auto kVncSilence = std::chrono::milliseconds(100);
// The web door's patience: the whole header block has to arrive within it.
constexpr auto kRequestTime = std::chrono::seconds(5);
// Also the size of the peek buffer, so a header block whose end lies further in can't be judged
// and gets a 431.
constexpr size_t kMaxRequestBytes = 8192;
// Bounds waiting_, and with it the descriptors that undecided connections can hold.
constexpr size_t kMaxWaiting = 32;

std::string lowercase(std::string text) {
  // The cast matters: tolower on a negative char is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  // Text of blanks alone ends here, since substr would throw on npos. Otherwise "  a b " has its
  // first at 2 and its last at 4, giving 3 characters, "a b".
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool is_loopback(const std::string& address) {
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1 && (ntohl(parsed.s_addr) >> 24) == 127;
}

// Loops because send may take only part. MSG_NOSIGNAL turns a vanished reader into an error
// instead of a SIGPIPE that would end the process. An error other than EINTR drops the rest
// silently, a full buffer on a non-blocking socket included.
void send_all(int socket, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t sent = send(socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;
    done += static_cast<size_t>(sent);
  }
}

// Each line in extra_headers has to bring its own CRLF, as the blank line that ends the headers
// follows directly.
void answer(int socket, const char* status, const std::string& extra_headers = "",
            const std::string& body = "") {
  send_all(socket, std::string("HTTP/1.1 ") + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n" + extra_headers +
                       "\r\n" + body);
}

// Goes by the last dot, in exact case: "/a.min.js" is looked up as ".js". The type has to be right
// because answers carry nosniff, under which browsers reject scripts and styles with a wrong one.
const char* content_type(const std::string& path) {
  static const std::map<std::string, const char*> kTypes = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css"},                  {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".ico", "image/x-icon"},
      {".json", "application/json"},         {".ttf", "font/ttf"},
      {".woff", "font/woff"},                {".woff2", "font/woff2"}};
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos) {
    auto it = kTypes.find(path.substr(dot));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

struct Request {
  std::string method, target;
  std::map<std::string, std::string> headers;  // names in lower case
};

// Reads up to the blank line and ignores what follows. A header line without a colon fails the
// whole request; a name that comes twice keeps its last value.
bool parse_request(const std::string& text, Request& request) {
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line)) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::istringstream first(line);
  std::string version;
  // rfind with position 0 is a prefix test, so 1.0 and 1.1 both pass.
  if (!(first >> request.method >> request.target >> version) || version.rfind("HTTP/1.", 0) != 0)
    return false;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    request.headers[lowercase(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
  }
  return true;
}

// An absent header and an empty one look the same here. The name has to be given in lower case, as
// parse_request stores it.
std::string header(const Request& request, const char* name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? "" : it->second;
}

// The page the browser view opens, and what it offers that a view-only
// display ignores: its button that sends keys.
constexpr char kPage[] = "/vnc_lite.html";
std::string without_input_controls(std::string page) {
  const size_t head_end = page.find("</head>");
  // A page without this tag goes out unchanged.
  if (head_end != std::string::npos)
    page.insert(head_end, "<style>#sendCtrlAltDelButton { display: none; }</style>\n");
  return page;
}

}  // namespace

ViewerDoor::ViewerDoor(Kind kind, std::string address, uint16_t port)
    : kind_(kind), address_(std::move(address)), port_(port) {
  const std::string port_text = ":" + std::to_string(port_);
  own_hosts_ = {address_ + port_text};
  if (is_loopback(address_)) own_hosts_.push_back("localhost" + port_text);
}

bool ViewerDoor::open(std::string& why, UniqueFd handed) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  inet_pton(AF_INET, address_.c_str(), &address.sin_addr);  // checked by the options
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  int listening = 0;
  socklen_t listening_length = sizeof listening;
  // The handed socket is taken only if it is IPv4, bound to exactly this address and port, and
  // already listening. On a mismatch, say after the port option changed, the code below binds a
  // new one. Both ports are in network order, so they compare directly.
  if (handed && getsockname(handed.get(), reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
      length == sizeof bound && bound.sin_family == AF_INET && bound.sin_port == address.sin_port &&
      bound.sin_addr.s_addr == address.sin_addr.s_addr &&
      getsockopt(handed.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &listening_length) == 0 &&
      listening != 0) {
    // serve() accepts until nothing is left, which on a blocking socket would hang.
    fcntl(handed.get(), F_SETFL, fcntl(handed.get(), F_GETFL) | O_NONBLOCK);
    listener_ = std::move(handed);
    return true;
  }
  listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  const int reuse = 1;
  // SO_REUSEADDR lets bind succeed while connections of an earlier run are still in TIME_WAIT.
  if (!listener_ || setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_.get(), 16) != 0) {
    why = "cannot listen on " + address_ + ":" + std::to_string(port_) +
          (kind_ == Kind::kWeb ? " for the browser view (--web): " : " for VNC viewers (--vnc): ") +
          std::strerror(errno);
    return false;
  }
  return true;
}

// Takes at most 16 arrivals a call, so that a rush can't keep the caller from its other work; the
// rest stay in the kernel's queue. New arrivals are looked at in the same call, so a complete
// request needn't wait for the next.
void ViewerDoor::serve(const Handover& handover) {
  for (int i = 0; i < 16; ++i) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    UniqueFd arrived(accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!arrived) break;
    char from[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, from, sizeof from);
    // The oldest still silent makes room: nobody holds the door by waiting.
    if (waiting_.size() >= kMaxWaiting) waiting_.erase(waiting_.begin());
    // On the VNC door running out of time means being let in, on the web door being closed, hence
    // the different lengths.
    const auto patience = kind_ == Kind::kVnc ? Clock::duration(kVncSilence) : Clock::duration(kRequestTime);
    waiting_.push_back({std::move(arrived), from, Clock::now() + patience});
  }
  waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                [&](Waiting& waiting) { return look_at(waiting, handover); }),
                 waiting_.end());
}

// MSG_PEEK leaves the bytes in place, so every look sees the request again from its start and
// nothing needs to be stored between calls.
bool ViewerDoor::look_at(Waiting& waiting, const Handover& handover) {
  char bytes[kMaxRequestBytes];
  const ssize_t got = recv(waiting.socket.get(), bytes, sizeof bytes, MSG_PEEK | MSG_DONTWAIT);
  // Zero means the peer closed without leaving anything to read. The excepted errors only mean
  // nothing has come yet; others end the connection.
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
  const std::string seen = got > 0 ? std::string(bytes, static_cast<size_t>(got)) : "";
  const bool late = Clock::now() >= waiting.deadline;
  if (kind_ == Kind::kVnc) {
    // Any byte settles the matter at once; only silence has to last until the deadline.
    if (seen.empty() && !late) return false;
    return look_at_vnc(waiting, seen, handover);
  }
  // The web door judges nothing before the blank line that ends the headers is there.
  if (seen.find("\r\n\r\n") == std::string::npos) {
    if (seen.size() >= kMaxRequestBytes) {
      answer(waiting.socket.get(), "431 Request Header Fields Too Large");
      return true;
    }
    return late;  // a request that never ends is closed unanswered
  }
  return look_at_web(waiting, seen, handover);
}

bool ViewerDoor::look_at_vnc(Waiting& waiting, const std::string& first_bytes, const Handover& handover) {
  // A VNC viewer waits for the server's greeting; a browser asks first, in
  // HTTP (or in TLS, for wss:).
  const bool tls = !first_bytes.empty() && (first_bytes[0] == '\x16' || first_bytes[0] == '\x80');
  // "GET / HTTP/1.1" passes with its space at index 3, and "OPTIONS" just fits with its space at
  // 7. Silence gives neither tls nor http, which is the ordinary viewer's case.
  const bool http = first_bytes.size() >= 4 && std::isupper(static_cast<unsigned char>(first_bytes[0])) &&
                    first_bytes.find(' ') != std::string::npos && first_bytes.find(' ') < 8;
  if (!tls && !http) {
    handover(std::move(waiting.socket), waiting.from);
    return true;
  }
  // A TLS client expects TLS records, so it gets no plain-text answer, only the close.
  if (http) answer(waiting.socket.get(), "403 Forbidden");
  refuse(waiting.from, "a web request on the VNC port (the browser view is --web)");
  return true;
}

// The order counts: the Host is checked before the Origin, because the Origin is compared with an
// address built from that Host.
bool ViewerDoor::look_at_web(Waiting& waiting, const std::string& text, const Handover& handover) {
  const int socket = waiting.socket.get();
  Request request;
  if (!parse_request(text, request)) {
    answer(socket, "400 Bad Request");
    return true;
  }
  // A name this door is not known by: a page whose name was pointed here
  // (DNS rebinding) would otherwise count as the page's own origin.
  const std::string host = header(request, "host");
  // An exact match, port included; a missing Host reads as "" and matches none.
  if (std::find(own_hosts_.begin(), own_hosts_.end(), host) == own_hosts_.end()) {
    answer(socket, "403 Forbidden");
    refuse(waiting.from, "it named the host \"" + host + "\", not this view's address");
    return true;
  }
  // Searched for as a part, in any case, since Upgrade may list several protocols.
  if (lowercase(header(request, "upgrade")).find("websocket") != std::string::npos) {
    const std::string origin = header(request, "origin");
    if (origin != "http://" + host) {
      answer(socket, "403 Forbidden");
      refuse(waiting.from, "a WebSocket from the origin \"" + origin + "\", not the page's own (http://" +
                               host + ")");
      return true;
    }
    handover(std::move(waiting.socket), waiting.from);  // the library reads the upgrade itself
    return true;
  }
  // The request is answered here: it is taken off the socket first.
  char drain[kMaxRequestBytes];
  // look_at made sure the blank line is there, so the length is its position plus 4. Closing a TCP
  // socket with unread input can send a reset, which may cost the browser the answer.
  [[maybe_unused]] const ssize_t taken = recv(socket, drain, text.find("\r\n\r\n") + 4, MSG_DONTWAIT);
  serve_file(socket, request.method, request.target);
  return true;
}

void ViewerDoor::serve_file(int socket, const std::string& method, const std::string& target) {
  if (method != "GET" && method != "HEAD") {
    answer(socket, "405 Method Not Allowed", "Allow: GET, HEAD\r\n");
    return;
  }
  // Without a query or fragment the find gives npos and the whole target stays.
  std::string path = target.substr(0, target.find_first_of("?#"));
  if (path == "/") {
    answer(socket, "302 Found", std::string("Location: ") + kPage + "?view_only=true\r\n");
    return;
  }
  // The page's own files only: no way out of its folder, no hidden names.
  char resolved[PATH_MAX];
  const std::string wanted = std::string(kNoVncFolder) + path;
  struct stat info {};
  // The tests run from left to right, and those after realpath need the path it wrote. "/." stops
  // both "/../" and names like "/.git"; '%' is refused because nothing here decodes it. realpath
  // follows symlinks, so one leading out of the folder fails the prefix test, whose final slash
  // keeps out a sibling such as "/usr/share/novnc2".
  const bool found = path[0] == '/' && path.find("/.") == std::string::npos &&
                     path.find('%') == std::string::npos &&
                     realpath(wanted.c_str(), resolved) != nullptr &&
                     std::string(resolved).rfind(std::string(kNoVncFolder) + "/", 0) == 0 &&
                     stat(resolved, &info) == 0 && S_ISREG(info.st_mode);
  // resolved may be unset when found is false, so it is used only when true.
  std::ifstream file(found ? resolved : "", std::ios::binary);
  if (!found || !file) {
    answer(socket, "404 Not Found");
    return;
  }
  std::ostringstream read;
  read << file.rdbuf();
  // The page is changed before its length is taken, so that Content-Length fits what is sent.
  const std::string body = path == kPage ? without_input_controls(read.str()) : read.str();
  // Written whole, but a reader that does not read is given up on.
  fcntl(socket, F_SETFL, fcntl(socket, F_GETFL) & ~O_NONBLOCK);
  // A send that can move nothing for two seconds fails, and send_all then gives up.
  const timeval limit{2, 0};
  setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const std::string headers = std::string("Content-Type: ") + content_type(path) +
                              "\r\nCache-Control: no-cache\r\nReferrer-Policy: no-referrer\r\n";
  // HEAD has to give the length GET would, while answer() would count the empty body as 0; so
  // these headers are written out here.
  if (method == "HEAD") {
    send_all(socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\nX-Content-Type-Options: nosniff\r\n" + headers + "\r\n");
    return;
  }
  answer(socket, "200 OK", headers, body);
}

// Only logs; answering and closing are the caller's part. The two kinds of door are counted under
// separate keys, so refusals at one don't silence the other.
void ViewerDoor::refuse(const std::string& from, const std::string& reason) {
  uint64_t held_back = 0;
  if (!refusals_.admit(kind_ == Kind::kVnc ? "vnc door" : "web door", held_back)) return;
  // The temporary string behind c_str() lives until the end of this whole call, so the pointer
  // holds while the line is written.
  log_line("%s from %s refused: %s%s", kind_ == Kind::kVnc ? "VNC viewer" : "browser view", from.c_str(),
           reason.c_str(),
           held_back != 0 ? (" (and " + std::to_string(held_back) + " more since the last such line)").c_str()
                          : "");
}

}  // namespace zel::host
