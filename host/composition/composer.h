// Composes layer lists into the display's frames. Each frame is an RGBX
// image (bytes R, G, B, X: the host's GL_RGBA) that the frame outputs read
// off the serving threads, so a composition never writes into the image an
// output may be reading: it takes one that nobody else holds and brings it
// up to date by redrawing only what changed since that image was last
// composed (the damage of the frames in between, kept for a few frames).
//
// What changed is the difference between this list and the last one, layer
// by layer in z-order (a layer whose buffer, crop, frame, blending, alpha or
// transform changed is redrawn where it was and where it is), and the
// damage each unchanged layer's buffer reports. Opaque layers are copied
// (SRC) and hide what lies below them, which is not drawn; the background
// colour fills only what no opaque layer covers, or is blended under a
// layer in the same pass. Copies, widenings and the blending of
// premultiplied layers at their own size go through row loops of our own
// (row_loops.h); plane alpha, coverage, scaling and turning through pixman.
#ifndef ZEL_HOST_COMPOSITION_COMPOSER_H
#define ZEL_HOST_COMPOSITION_COMPOSER_H

#include <cstdint>
#include <memory>
#include <vector>

#include "layer.h"
#include "shared_mapping.h"

namespace zel::host {

struct ComposedFrame {
  // width * height * 4 bytes, rows packed; kept alive by whoever holds it.
  std::shared_ptr<const SharedMapping> pixels;
  int32_t width = 0, height = 0;
  // What differs from the previous composed frame, in display pixels.
  std::vector<Rect> damage;
};

class Composer {
 public:
  // A display of `width` x `height`; `background` (bytes R, G, B, X) shows
  // wherever no layer does.
  Composer(int32_t width, int32_t height, uint32_t background);
  ~Composer();
  Composer(const Composer&) = delete;
  Composer& operator=(const Composer&) = delete;

  // Composes `layers`, bottom first, each of which layer_fault() passed and
  // whose pixels stay valid for the call. Null pixels when an image could not
  // be made (out of memory): the previous frame stays. Not thread-safe: one
  // composition at a time.
  ComposedFrame compose(const std::vector<Layer>& layers);

  // The next composition redraws, and reports, the whole display.
  void redraw_whole() { whole_next_ = true; }

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }

 private:
  struct Image;
  class Region;
  // What a later list is compared with: a layer without its pixels' damage.
  struct Drawn {
    uint64_t buffer;
    const uint8_t* pixels;
    int32_t image_width, image_height;
    uint32_t gl_format, gl_type;
    Rect crop, frame;
    Blending blending;
    uint8_t plane_alpha;
    uint32_t transform;
    bool operator==(const Drawn& other) const;
  };
  static Drawn drawn_of(const Layer& layer);
  // All but which buffer: a client's buffers taking turns at one place.
  static bool same_place(const Drawn& a, const Drawn& b);
  // Where a buffer was last drawn: its place in the list and the frame.
  struct LastDrawn {
    size_t place;
    uint64_t sequence;
    const uint8_t* pixels;
  };

  Image* free_image();
  void damage_since_last(const std::vector<Layer>& layers, Region& damage) const;
  // Whether `layer`'s buffer was drawn at `place` lately: a client's buffer
  // taking its turn again, which differs from the one shown there only
  // where the client drew into it since (it draws there all that changed
  // since that buffer was shown, or its own frames would be wrong).
  bool back_in_turn(size_t place, const Layer& layer) const;
  void redraw(const std::vector<Layer>& layers, const Region& area, Image& image);
  void draw_layer(const Layer& layer, const Region& visible, const Region& on_background,
                  Image& image);
  void draw_with_pixman(const Layer& layer, const Region& visible, Image& image);

  const int32_t width_, height_;
  const uint32_t background_;
  std::vector<std::unique_ptr<Image>> images_;
  Image* current_ = nullptr;
  uint64_t sequence_ = 0;  // frames composed
  bool whole_next_ = false;  // the next frame is redrawn and reported whole
  // The damage of the latest frames, by sequence number modulo its length.
  std::vector<std::unique_ptr<Region>> history_;
  std::vector<Drawn> last_;
  // Where the buffers of the latest kHistory frames were last drawn.
  std::vector<std::pair<uint64_t, LastDrawn>> drawn_buffers_;
  std::vector<uint8_t> scratch_;  // premultiplied pixels of a coverage layer
};

}  // namespace zel::host

#endif
