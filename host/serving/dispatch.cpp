// One handler per request. What every message must be before it reaches its
// handler (a header, the magic, its length, no descriptors, a hello first,
// the body its type's rule names) is checked once, here; each handler then
// does its request's own checks and answers.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "page_size.h"
#include "requests.h"
#include "server.h"

namespace zel::host {

namespace {

using wire::Type;

template <typename Record>
Record make_answer_record(const wire::Header& request) {
  Record record{};
  record.header = wire::make_header(Type::kAnswer, sizeof(Record), request.sequence, 0);
  return record;
}

const char* const kInspectionOff = "inspection is off (start the host with --inspect)";

}  // namespace

std::string Server::refusals_of(int pid) { return "guest pid " + std::to_string(pid); }

// A request on its way through its handler.
struct Server::Request {
  Connection& connection;
  Received& message;
  const wire::RequestRule& rule;
  std::string why;  // filled in by the store when it refuses

  const wire::Header& header() const { return message.header; }
  ConnectionId id() const { return connection.id; }
  int pid() const { return static_cast<int>(connection.pid); }
  template <typename Body>
  Body body() const {
    Body body;
    message.body(body);  // the size was checked against the rule
    return body;
  }
};

void Server::refuse(Request& request, int status, const std::string& why) {
  log_refusal(refusals_of(request.pid()), "guest pid %d: %s refused: %s",
              request.pid(), request.rule.name, why.c_str());
  answer_status(request.connection, request.message, status);
}

void Server::handle(Connection& connection, Received& message) {
  if (connection.refused()) return answer_refusal(connection, message);
  const int pid = static_cast<int>(connection.pid);
  if (message.length < sizeof(wire::Header)) {
    log_refusal(refusals_of(pid), "guest pid %d: message of %zu bytes is shorter than a header", pid,
                message.length);
    message.header.flags = wire::kFlagAnswer;  // nothing to go by: always answered
    return answer_status(connection, message, -EBADMSG);
  }
  std::memcpy(&message.header, message.bytes, sizeof message.header);
  const wire::Header& header = message.header;
  const wire::RequestRule* rule = wire::find_rule(header.type);
  const char* what = rule != nullptr ? rule->name
                     : header.type == uint32_t(Type::kAnswer) ? "answer"
                                                              : "unknown request";
  auto turn_down = [&](int status, const std::string& why) {
    log_refusal(refusals_of(pid), "guest pid %d: %s refused: %s", pid, what, why.c_str());
    answer_status(connection, message, status);
  };
  if (header.magic != wire::kMagic) return turn_down(-EBADMSG, "bad magic");
  if (message.oversized) return turn_down(-EMSGSIZE, "message longer than the protocol allows");
  if (header.length != message.length)
    return turn_down(-EMSGSIZE, "length field says " + std::to_string(header.length) +
                                    " bytes, " + std::to_string(message.length) + " arrived");
  if (message.carried_descriptors) return turn_down(-EBADMSG, "guests may not send descriptors");
  if (!connection.greeted && header.type != uint32_t(Type::kHello))
    return turn_down(-EPROTO, "no hello with the protocol version yet");
  if (rule == nullptr)
    return turn_down(-EINVAL, "type " + std::to_string(header.type) + " is not a request");
  if (!wire::fits_body(*rule, message.length))
    return turn_down(-EBADMSG,
                     std::to_string(message.length) + " bytes is not the size of its body");

  if (rule->type != Type::kComeback) log_comeback(connection);
  Request request{connection, message, *rule, {}};
  switch (rule->type) {
    case Type::kHello: return on_hello(request);
    case Type::kCreate: return on_create(request);
    case Type::kDestroy: return on_destroy(request);
    case Type::kRegister: return on_register(request);
    case Type::kUnregister: return on_unregister(request);
    case Type::kMap: return on_map(request);
    case Type::kInspect: return on_inspect(request);
    case Type::kUpdate: return on_update(request);
    case Type::kStage: return on_stage(request);
    case Type::kStagedUpdate: return on_staged_update(request);
    case Type::kPost: return on_post(request);
    case Type::kGlTransport: return on_gl_transport(request);
    case Type::kStats: return on_stats(request);
    case Type::kComeback: return on_comeback(request);
    case Type::kRing: return on_ring(request);
    case Type::kRingDoorbell: return answer_status(connection, message, 0);  // the ring was taken first
    case Type::kCompose: return on_compose(request);
    case Type::kAnswer: break;
  }
}

void Server::on_hello(Request& request) {
  const auto hello = request.body<wire::HelloRequest>();
  auto record = make_answer_record<wire::HelloAnswer>(request.header());
  record.version = wire::kVersion;
  record.status = hello.version == wire::kVersion ? 0 : -EPROTO;
  if (record.status != 0)
    log_refusal(refusals_of(request.pid()),
                "guest pid %d: hello refused: it speaks version %u, the host %u", request.pid(),
                hello.version, wire::kVersion);
  request.connection.greeted = record.status == 0;
  record.max_layers = budgets_.layers;
  if (request.message.wants_answer()) answer(request.connection, &record, sizeof record);
}

void Server::on_create(Request& request) {
  const auto create = request.body<wire::CreateRequest>();
  uint64_t buffer_id = 0;
  wire::Budget budget = wire::Budget::kNone;
  const int status = store_.create(request.id(), create.width, create.height, create.gl_format,
                                   create.gl_type, buffer_id, budget, request.why);
  if (status == wire::kBudgetRefusal) {
    // Once per burst of the budget, whoever hits it.
    count_refusal(budget);
    log_refusal(wire::budget_option(budget), "guest pid %d: create refused: %s", request.pid(),
                request.why.c_str());
    return answer_status(request.connection, request.message, status,
                         static_cast<uint64_t>(budget));
  }
  if (status != 0) return refuse(request, status, request.why);
  answer_held(request, buffer_id,
              tags_.created(buffer_id, create.width, create.height, create.gl_format, create.gl_type));
}

// An id, and the tag that will prove this connection's process held it.
void Server::answer_held(Request& request, uint64_t id, const wire::HoldTag& tag) {
  if (!request.message.wants_answer()) return;
  auto record = make_answer_record<wire::Answer>(request.header());
  record.request_type = request.header().type;
  record.value = id;
  record.tag = tag;
  answer(request.connection, &record, sizeof record);
}

void Server::on_destroy(Request& request) {
  const int status = store_.destroy(request.id(), request.body<wire::IdRequest>().id, request.why);
  if (status != 0) return refuse(request, status, request.why);
  answer_status(request.connection, request.message, 0);
}

void Server::on_register(Request& request) {
  const uint64_t id = request.body<wire::IdRequest>().id;
  const int status = store_.register_use(request.id(), id, request.why);
  if (status != 0) return refuse(request, status, request.why);
  answer_held(request, 0, tags_.registered(id));
}

// Only the tag proves that the sender held the buffer: the id alone is known
// to every process that was handed it.
void Server::on_comeback(Request& request) {
  const auto comeback = request.body<wire::ComebackRequest>();
  wire::HoldTag expected{};
  if (comeback.held == uint32_t(wire::Held::kCreated))
    expected = tags_.created(comeback.id, comeback.width, comeback.height, comeback.gl_format,
                             comeback.gl_type);
  else if (comeback.held == uint32_t(wire::Held::kRegistered))
    expected = tags_.registered(comeback.id);
  else
    return refuse(request, -EINVAL, "held " + std::to_string(comeback.held) + " is no way to hold");
  if (comeback.id == 0 || !HoldTags::same(expected, comeback.tag))
    return refuse(request, -EPERM, "its tag does not prove that it held buffer " +
                                       std::to_string(comeback.id));
  take_leased_rings(request.connection);  // the buffer's pixels and counts as its holders left them
  bool fill = false;
  wire::Budget budget = wire::Budget::kNone;
  const int status = store_.bring_back(request.id(), comeback, fill, budget, request.why);
  if (status == wire::kBudgetRefusal) {
    count_refusal(budget);
    log_refusal(wire::budget_option(budget), "guest pid %d: comeback refused: %s", request.pid(),
                request.why.c_str());
    return answer_status(request.connection, request.message, status,
                         static_cast<uint64_t>(budget));
  }
  if (status != 0) return refuse(request, status, request.why);
  comebacks_.fetch_add(1, std::memory_order_relaxed);
  ++request.connection.brought_back[comeback.held == uint32_t(wire::Held::kCreated) ? 0 : 1];
  if (!request.message.wants_answer()) return;
  auto record = make_answer_record<wire::Answer>(request.header());
  record.request_type = request.header().type;
  record.value = fill ? wire::kComebackFill : 0;
  const BufferRef buffer = fill ? store_.find(comeback.id) : nullptr;
  if (fill && buffer == nullptr) record.status = -ENOENT;
  answer(request.connection, &record, sizeof record,
         buffer != nullptr ? buffer->memory_file.get() : -1, buffer != nullptr ? comeback.id : 0);
}

void Server::log_comeback(Connection& connection) {
  uint32_t (&brought)[2] = connection.brought_back;
  if (brought[0] == 0 && brought[1] == 0) return;
  const int pid = static_cast<int>(connection.pid);
  // Limited like a refusal: a guest could alternate comebacks and other requests.
  log_refusal("back " + std::to_string(pid),
              "guest pid %d is back: %u buffers it created and %u it registered brought back", pid,
              brought[0], brought[1]);
  brought[0] = brought[1] = 0;
}

void Server::on_unregister(Request& request) {
  const int status =
      store_.unregister_use(request.id(), request.body<wire::IdRequest>().id, request.why);
  if (status != 0) return refuse(request, status, request.why);
  answer_status(request.connection, request.message, 0);
}

void Server::on_map(Request& request) {
  int status = 0;
  const BufferRef buffer =
      store_.accessible(request.id(), request.body<wire::IdRequest>().id, status, request.why);
  if (buffer == nullptr) return refuse(request, status, request.why);
  answer_map(request, buffer, false);
}

void Server::on_inspect(Request& request) {
  if (!options_.inspect) return refuse(request, -EPERM, kInspectionOff);
  const BufferRef buffer = store_.find(request.body<wire::IdRequest>().id);
  if (buffer == nullptr) return refuse(request, -ENOENT, "no such buffer");
  answer_map(request, buffer, true);
}

// The buffer's geometry and memory file: the file itself (looked up again
// if the answer has to wait), or a read-only descriptor of it.
void Server::answer_map(Request& request, const BufferRef& buffer, bool read_only) {
  if (!request.message.wants_answer()) return;
  auto record = make_answer_record<wire::MapAnswer>(request.header());
  record.width = buffer->width;
  record.height = buffer->height;
  record.gl_format = buffer->gl_format;
  record.gl_type = buffer->gl_type;
  record.byte_count = buffer->bytes;
  UniqueFd reopened;
  int handed = buffer->memory_file.get();
  if (read_only && handed >= 0) {
    const std::string self = "/proc/self/fd/" + std::to_string(handed);
    reopened.reset(open(self.c_str(), O_RDONLY | O_CLOEXEC));
    handed = reopened.get();
    if (handed < 0) record.status = -errno;
  }
  answer(request.connection, &record, sizeof record, record.status == 0 ? handed : -1,
         !read_only && record.status == 0 && handed >= 0 ? buffer->id : 0);
}

// The ring is memory the guest writes at any time: the host reads its tail
// and its records only, each word once, and keeps its own count.
void Server::on_ring(Request& request) {
  Connection& connection = request.connection;
  if (!request.message.wants_answer()) return;  // a ring nobody hears of is no use
  if (connection.rings.size() >= wire::kMaxRingsPerConnection)
    return refuse(request, -EEXIST, "the connection has all the rings it may have");
  const size_t length = size_t(round_up_to_page(wire::kRingBytes));
  UniqueFd file(memfd_create("zel-host-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!file || ftruncate(file.get(), off_t(length)) != 0 ||
      fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    const int error = errno;
    return refuse(request, -error, std::string("making its memory file: ") + std::strerror(error));
  }
  Result<SharedMapping> mapped = SharedMapping::map(file, length, PROT_READ | PROT_WRITE);
  if (!mapped.ok())
    return refuse(request, mapped.status(), std::string("mapping it: ") + std::strerror(-mapped.status()));
  auto ring = std::make_shared<UpdateRing>();
  ring->memory = std::move(*mapped);
  ring->owner = &connection;
  connection.rings.push_back(std::move(ring));
  auto record = make_answer_record<wire::Answer>(request.header());
  record.request_type = request.header().type;
  record.value = wire::kRingSlots;
  answer(connection, &record, sizeof record, file.get());
}

void Server::on_update(Request& request) {
  const auto update = request.body<wire::UpdateRequest>();
  const int status = store_.update(request.id(), update.id, update.left, update.top, update.width,
                                   update.height, update.gl_format, update.gl_type,
                                   update.byte_count, request.why);
  if (status != 0) return refuse(request, status, request.why);
  request.connection.upload_bytes.fetch_add(update.byte_count, std::memory_order_relaxed);
  answer_status(request.connection, request.message, 0);
}

// A stage is memory the host holds for the connection: charged against the
// connection's memory budgets as its buffers are, until it ends.
void Server::on_stage(Request& request) {
  const uint64_t bytes = request.body<wire::StageRequest>().bytes;
  if (bytes == 0 || bytes > kMaxStageBytesPerConnection)
    return refuse(request, -EINVAL, "a stage of " + std::to_string(bytes) + " bytes");
  const uint64_t charge = StageStore::footprint(bytes);
  wire::Budget budget = wire::Budget::kNone;
  int status = store_.charge_memory(request.id(), charge, budget, request.why);
  if (status == wire::kBudgetRefusal) count_refusal(budget);
  if (status != 0) return refuse(request, status, request.why);
  std::shared_ptr<const HostStage> stage;
  UniqueFd file;
  status = stages_.create(request.id(), bytes, stage, file, request.why);
  if (status != 0) {
    store_.refund_memory(request.id(), charge);
    return refuse(request, status, request.why);
  }
  if (!request.message.wants_answer()) return;
  auto record = make_answer_record<wire::StageAnswer>(request.header());
  record.stage = stage->id;
  record.bytes = stage->bytes;
  answer(request.connection, &record, sizeof record, file.get());
}

// Copied here, on the connection's serving thread: the guest waits for
// none of it, and what the connection sends next (a post, above all) sees
// the pixels in. The stage is the guest's again once it is done with.
void Server::on_staged_update(Request& request) {
  const auto staged = request.body<wire::StagedUpdateRequest>();
  const wire::UpdateRequest& update = staged.update;
  if (staged.ticket == 0) return refuse(request, -EINVAL, "ticket 0 names no update");
  int status = 0;
  std::shared_ptr<const HostStage> stage =
      stages_.claim(request.id(), staged.stage, update.byte_count, status, request.why);
  if (stage == nullptr) return refuse(request, status, request.why);
  BufferRef buffer = store_.accessible(request.id(), update.id, status, request.why);
  if (buffer != nullptr)
    status = store_.check_update(*buffer, update.left, update.top, update.width, update.height,
                                 update.gl_format, update.gl_type, update.byte_count, request.why);
  if (status == 0 && update.byte_count != 0) {
    auto copy = std::make_unique<StagedCopy>();
    copy->stride = size_t(buffer->width) * buffer->bpp;
    copy->target = buffer->pixels->data() + size_t(update.top) * copy->stride +
                   size_t(update.left) * buffer->bpp;
    copy->source = stage->pixels();
    copy->row_bytes = size_t(update.width) * buffer->bpp;
    copy->rows = size_t(update.height);
    copy->target_cached = unpacker_.count(buffer->last_unpack, update.byte_count);
    copy->buffer = std::move(buffer);
    copy->stage = std::move(stage);
    copy->ticket = staged.ticket;
    copy->written = {update.left, update.top, update.left + update.width, update.top + update.height};
    copy->message = request.message;
    request.connection.copying = std::move(copy);
    return copy_staged(request.connection);
  }
  stages_.finish(*stage, staged.ticket);
  if (status != 0) return refuse(request, status, request.why);
  answer_status(request.connection, request.message, 0);
}

void Server::on_post(Request& request) {
  take_leased_rings(request.connection);  // the post shows the newest update
  if (options_.display_width == 0 && !request.connection.screen_checked) follow_screen(request.connection);
  if (presenter_.post(store_)) request.connection.frames.fetch_add(1, std::memory_order_relaxed);
  if (!request.connection.screen_checked) check_screen(request.connection);
  answer_status(request.connection, request.message, 0);
}

// A guest drawing a screen of another size than the display's is never
// shown; it is said once, with both sizes, instead of nothing at all.
void Server::check_screen(Connection& connection) {
  int32_t width = 0, height = 0;
  bool display_sized = false;
  if (!store_.largest_held(connection.id, width, height, display_sized)) return;
  connection.screen_checked = true;
  if (display_sized) return;
  int32_t display_width = 0, display_height = 0;
  store_.display_size(display_width, display_height);
  log_line("guest pid %d draws a %dx%d screen; the display is %dx%d, so its frames are not shown "
           "(start the host with --display %dx%d)",
           static_cast<int>(connection.pid), width, height, display_width, display_height, width,
           height);
}

// With --display auto, the first guest to post while holding a buffer gives
// the display its size: its largest buffer, its screen as far as the host
// can tell. The display keeps that size for the host's life.
void Server::follow_screen(const Connection& connection) {
  int32_t width = 0, height = 0;
  bool display_sized = false;
  if (!store_.largest_held(connection.id, width, height, display_sized)) return;
  if (store_.fix_display(width, height))
    log_line("the display follows guest pid %d's screen: %dx%d", static_cast<int>(connection.pid),
             width, height);
}

void Server::on_gl_transport(Request& request) {
  answer_status(request.connection, request.message, 0,
                static_cast<uint64_t>(options_.gl_transport));
}

void Server::on_stats(Request& request) {
  if (!options_.inspect) return refuse(request, -EPERM, kInspectionOff);
  if (!request.message.wants_answer()) return;
  take_leased_rings(request.connection);
  auto record = make_answer_record<wire::StatsAnswer>(request.header());
  const StoreCounters counters = store_.counters();
  record.frames = presenter_.frames();
  record.posts = presenter_.posts();
  record.uploads = counters.uploads;
  record.upload_bytes = counters.upload_bytes;
  record.staged_uploads = static_cast<uint32_t>(counters.staged_uploads);
  record.live_buffers = store_.live_buffers();
  record.buffer_bytes = store_.buffer_bytes();
  record.connections = connection_count();
  record.presented_id = presenter_.presented_id();
  answer(request.connection, &record, sizeof record);
}

// A list is untrusted as every message is: each layer must name a buffer
// this connection holds, with the tag the host handed out for it, and fit
// the composer's rules; one fault refuses the whole list, naming the layer.
void Server::on_compose(Request& request) {
  wire::ComposeMessage list{};
  std::memcpy(&list, request.message.bytes, request.message.length);
  const wire::ComposeRequest& head = list.head;
  const uint32_t sent = uint32_t((request.message.length - sizeof head) / sizeof(wire::ComposeLayer));
  if (head.layer_count != sent)
    return refuse(request, -EINVAL, "it counts " + std::to_string(head.layer_count) +
                                        " layers and carries " + std::to_string(sent));
  if (head.flags != 0) return refuse(request, -EINVAL, "flags " + std::to_string(head.flags));
  // With --max-layers 0 the host composes nothing, not even an empty list:
  // its hello told the guest to compose its own frames.
  if (sent > budgets_.layers || budgets_.layers == 0) {
    count_refusal(wire::Budget::kLayers);
    if (budgets_.layers == 0)
      log_refusal(wire::budget_option(wire::Budget::kLayers),
                  "guest pid %d: compose refused: this host composes no lists (--max-layers 0)",
                  request.pid());
    else
      log_refusal(wire::budget_option(wire::Budget::kLayers),
                  "guest pid %d: compose refused: %u layers, --max-layers is %u", request.pid(),
                  sent, budgets_.layers);
    return answer_status(request.connection, request.message, wire::kBudgetRefusal,
                         static_cast<uint64_t>(wire::Budget::kLayers));
  }
  if (options_.display_width == 0 && !request.connection.screen_checked)
    follow_screen(request.connection);
  LayerList checked;
  checked.owner = request.id();
  for (uint32_t i = 0; i < sent; ++i) {
    const int status = check_layer(request, list.layers[i], checked);
    if (status == 0) continue;
    log_refusal(refusals_of(request.pid()), "guest pid %d: compose refused: layer %u: %s",
                request.pid(), i, request.why.c_str());
    return answer_status(request.connection, request.message, status, i);
  }
  // Other processes' updates into the layers' buffers are composed too.
  if (sent != 0) take_leased_rings(request.connection);
  uint64_t ticket = 0;
  const ListOutcome outcome = lists_.offer(std::move(checked), ticket);
  wake_owner(outcome.replaced_owner);
  if (outcome.state != ListOutcome::State::kParked)
    return answer_list(request.connection, request.message, outcome.frame);
  // Until its refresh the thread serves the other connections; this one's
  // next messages wait behind the list.
  auto parked = std::make_unique<ParkedList>();
  parked->ticket = ticket;
  parked->due = outcome.due;
  parked->message = request.message;
  request.connection.parked = std::move(parked);
}

void Server::take_up_list(Connection& connection) {
  ParkedList& parked = *connection.parked;
  Tracer* tracer = outputs_.tracer();
  const int64_t start = tracer != nullptr ? Tracer::now_us() : 0;
  take_leased_rings(connection);
  const ListOutcome outcome = lists_.take_up(parked.ticket);
  if (outcome.state == ListOutcome::State::kParked) {
    parked.due = outcome.due;
    return;
  }
  if (tracer != nullptr && outcome.state == ListOutcome::State::kComposed)
    tracer->guest_span(connection.pid, "compose at its refresh", start, Tracer::now_us() - start, 0);
  const std::unique_ptr<ParkedList> done = std::move(connection.parked);
  answer_list(connection, done->message, outcome.frame);
}

void Server::withdraw_list(Connection& connection) {
  if (connection.parked == nullptr) return;
  lists_.withdraw(connection.parked->ticket);
  connection.parked.reset();
}

void Server::answer_list(Connection& connection, const Received& message, uint64_t frame) {
  // A composed list is shown whatever the sizes of its buffers: no screen to
  // check (until one was composed, --display auto may still follow it).
  if (frame != 0) {
    connection.frames.fetch_add(1, std::memory_order_relaxed);
    connection.screen_checked = true;
  }
  answer_status(connection, message, 0, frame);
}

void Server::wake_owner(ConnectionId owner) {
  if (owner == 0) return;
  int thread = -1;
  {
    std::lock_guard lock(connections_mutex_);
    const auto found = connections_.find(owner);
    if (found != connections_.end()) thread = found->second->thread;
  }
  if (thread >= 0) serving_.wake(thread);
}

int Server::check_layer(Request& request, const wire::ComposeLayer& wire_layer, LayerList& list) {
  std::string& why = request.why;
  if (wire_layer.reserved != 0) {
    why = "reserved " + std::to_string(wire_layer.reserved);
    return -EINVAL;
  }
  int status = 0;
  BufferRef buffer = store_.accessible(request.id(), wire_layer.id, status, why);
  if (buffer == nullptr) return status;
  // Either proof this connection was handed for the id: its creator's or
  // its registration's.
  if (!HoldTags::same(wire_layer.tag, tags_.registered(buffer->id)) &&
      !HoldTags::same(wire_layer.tag, tags_.created(buffer->id, buffer->width, buffer->height,
                                                    buffer->gl_format, buffer->gl_type))) {
    why = "its tag does not prove that it holds buffer " + std::to_string(buffer->id);
    return -EPERM;
  }
  Layer layer;
  layer.buffer = buffer->id;
  layer.image = {buffer->pixels ? buffer->pixels->data() : nullptr, buffer->width, buffer->height,
                 buffer->gl_format, buffer->gl_type};
  const wire::Rect& crop = wire_layer.crop;
  const wire::Rect& frame = wire_layer.frame;
  layer.crop = {crop.left, crop.top, crop.right, crop.bottom};
  layer.frame = {frame.left, frame.top, frame.right, frame.bottom};
  layer.transform = wire_layer.transform;
  switch (wire_layer.blending) {
    case uint32_t(wire::Blending::kNone): layer.blending = Blending::kNone; break;
    case uint32_t(wire::Blending::kPremultiplied): layer.blending = Blending::kPremultiplied; break;
    case uint32_t(wire::Blending::kCoverage): layer.blending = Blending::kCoverage; break;
    default:
      why = "blending " + std::to_string(wire_layer.blending) + " is none of 1 to 3";
      return -EINVAL;
  }
  if (wire_layer.plane_alpha > 255 ||
      (layer.blending == Blending::kNone && wire_layer.plane_alpha != 255)) {
    why = "plane alpha " + std::to_string(wire_layer.plane_alpha);
    return -EINVAL;
  }
  layer.plane_alpha = uint8_t(wire_layer.plane_alpha);
  if (const char* fault = layer_fault(layer)) {
    why = fault;
    return -EINVAL;
  }
  // The host does not scale: the frame is the crop's size, turned.
  const bool turned = (layer.transform & kRotate90) != 0;
  if (layer.frame.width() != (turned ? layer.crop.height() : layer.crop.width()) ||
      layer.frame.height() != (turned ? layer.crop.width() : layer.crop.height())) {
    why = "a display frame of another size than its crop";
    return -EINVAL;
  }
  list.layers.push_back(layer);
  list.buffers.push_back(std::move(buffer));
  return 0;
}

}  // namespace zel::host
