#include "presenter.h"

#include <cstdio>

#include "log.h"
#include "png_writer.h"

namespace zel::host {

void Presenter::post(const BufferStore& store) {
  ++posts_;
  const HostBuffer* shown = store.latest_updated(options_.display_width, options_.display_height);
  if (shown == nullptr) return;
  ++frames_;
  presented_id_ = shown->id;
  frame_frozen_ = false;
  if (options_.every_nth_frame == 0 || frames_ % options_.every_nth_frame != 0) return;
  char name[32];
  std::snprintf(name, sizeof name, "/frame-%06llu.png", static_cast<unsigned long long>(frames_));
  std::string why;
  if (!write_png(options_.frames_dir + name, picture(store), why))
    log_line("frame %s not written: %s", name + 1, why.c_str());
}

const Frame& Presenter::picture(const BufferStore& store) {
  if (frame_frozen_ || presented_id_ == 0) return frame_;
  const HostBuffer* shown = store.find(presented_id_);
  if (shown != nullptr)
    convert_to_frame(shown->pixels.data(), shown->width, shown->height, shown->gl_format,
                     shown->gl_type, frame_);
  return frame_;
}

void Presenter::buffer_released(const HostBuffer& buffer) {
  if (buffer.id != presented_id_ || frame_frozen_) return;
  convert_to_frame(buffer.pixels.data(), buffer.width, buffer.height, buffer.gl_format,
                   buffer.gl_type, frame_);
  frame_frozen_ = true;
}

void Presenter::write_snapshot(const BufferStore& store) {
  if (options_.snapshot_path.empty()) return;
  std::string why;
  if (write_png(options_.snapshot_path, picture(store), why))
    log_line("latest frame written to %s", options_.snapshot_path.c_str());
  else
    log_line("snapshot not written: %s", why.c_str());
}

}  // namespace zel::host
