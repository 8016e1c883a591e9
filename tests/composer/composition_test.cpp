// prepare's choices and set's frames through the loader and a real host:
// what the composer leaves to the host for a table of layer lists, and the
// frames the host composes from them, pixel for pixel, against a reference
// composed here.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "composer_fixture.h"
#include "png_reader.h"

namespace zel::test {
namespace {

// The default options pass this to the host as --max-layers. The framebuffer target takes one of
// these places as soon as a layer is left to the caller, so the expected strings for lists of four
// and five layers depend on this value.
constexpr int kMaxLayers = 4;

// A layer list as the platform's compositor hands it: the layers, then the
// framebuffer target.
class LayerList {
 public:
  // The platform's struct ends in an open array, so one block holds the header, the layers and one
  // more entry for the target. Counting in 64-bit words keeps the block aligned for the pointers
  // in it, and the last + 1 makes up for the remainder the division drops. The vector starts
  // zeroed, which leaves handles null and transforms and flags at 0.
  explicit LayerList(size_t layers) : storage_((sizeof(hwc_display_contents_1_t) + (layers + 1) * sizeof(hwc_layer_1_t)) / 8 + 1) {
    contents()->retireFenceFd = -1;
    contents()->flags = HWC_GEOMETRY_CHANGED;
    contents()->numHwLayers = layers + 1;
    // Runs through `layers` itself, so the target gets the same defaults before its own values
    // replace some of them.
    for (size_t i = 0; i <= layers; ++i) {
      hwc_layer_1_t& layer = contents()->hwLayers[i];
      layer.compositionType = HWC_FRAMEBUFFER;
      layer.blending = HWC_BLENDING_NONE;
      layer.planeAlpha = 255;
      // Descriptor 0 is a real one, so the zeroed fence fields have to become -1, which means no
      // fence.
      layer.acquireFenceFd = -1;
      layer.releaseFenceFd = -1;
    }
    hwc_layer_1_t& target = contents()->hwLayers[layers];
    target.compositionType = HWC_FRAMEBUFFER_TARGET;
    // Premultiplied, so that clear pixels in the target let the layers beneath it show.
    target.blending = HWC_BLENDING_PREMULT;
    target.sourceCropf = {0, 0, float(kDisplayWidth), float(kDisplayHeight)};
    target.displayFrame = {0, 0, kDisplayWidth, kDisplayHeight};
  }

  hwc_display_contents_1_t* contents() {
    return reinterpret_cast<hwc_display_contents_1_t*>(storage_.data());
  }
  hwc_layer_1_t& operator[](size_t i) { return contents()->hwLayers[i]; }
  // numHwLayers counts the target, which is the last entry.
  size_t layers() { return contents()->numHwLayers - 1; }
  hwc_layer_1_t& target() { return contents()->hwLayers[layers()]; }

  // The whole of `buffer` at (x, y), unscaled.
  void place(size_t i, const ZelClientBuffer* buffer, int x, int y) {
    hwc_layer_1_t& layer = (*this)[i];
    // The list keeps the bare pointer, so the buffer must outlive it. Nothing is checked here,
    // which lets a test place handles the module should turn down.
    layer.handle = reinterpret_cast<buffer_handle_t>(buffer);
    layer.sourceCropf = {0, 0, float(buffer->width), float(buffer->height)};
    // The frame has the crop's size. A test that turns the layer a quarter must set the frame
    // again, with width and height exchanged.
    layer.displayFrame = {x, y, x + buffer->width, y + buffer->height};
  }

  std::string types() {
    // The target is left out. Any type besides overlay and framebuffer becomes '?', so a
    // comparison with a string of O and F fails on it.
    std::string text;
    for (size_t i = 0; i < layers(); ++i)
      text += (*this)[i].compositionType == HWC_OVERLAY ? 'O'
              : (*this)[i].compositionType == HWC_FRAMEBUFFER ? 'F' : '?';
    return text;
  }

 private:
  std::vector<uint64_t> storage_;
};

class CompositionTest : public ComposerTest {
 protected:
  // A subclass that passes its own options replaces the whole list. It must name the same snapshot
  // file again, because presented() reads frame.png from the host's directory.
  explicit CompositionTest(std::vector<std::string> options = {"--max-layers", std::to_string(kMaxLayers),
                                                               "--unpaced", "--snapshot", "{dir}/frame.png"})
      : ComposerTest(std::move(options)) {}

  int prepare(LayerList& list) {
    // An array of one display, so these tests drive the primary display alone.
    hwc_display_contents_1_t* displays[] = {list.contents()};
    return composer_->prepare(composer_, 1, displays);
  }
  int set(LayerList& list) {
    hwc_display_contents_1_t* displays[] = {list.contents()};
    return composer_->set(composer_, 1, displays);
  }

  // The frame the host presents now, as its snapshot writes it.
  Image presented() {
    const std::string said = "latest frame written to";
    // Counted before the signal: the log may hold lines from earlier snapshots, and a count taken
    // afterwards could already include the new one and leave the wait below to run out.
    const size_t before = count(host_.log(), said);
    host_.signal(SIGUSR1);
    // After ten seconds without a new line the image comes back empty, so callers check its size
    // before they index pixels.
    if (!eventually([&] { return count(host_.log(), said) > before; }, 10.0)) return {};
    return read_png(host_.directory() + "/frame.png");
  }

  static size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Each search resumes one character after the last match, so overlapping matches count too:
    // "aa" is found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

// A buffer that is no handle of this module, and one of this module's that
// this process does not hold.
struct ForeignHandles {
  ZelClientBuffer other_module{};
  ZelClientBuffer not_held{};
  explicit ForeignHandles(const ZelClientBuffer* model) {
    // Both handles start as copies of a real one and differ from it in a single field, so a
    // refusal can be put down to that field.
    other_module = *model;
    other_module.magic = 0x12345678;
    not_held = *model;
    // The magic stays right here, so a check of the magic alone would let this handle pass.
    not_held.hostId = model->hostId + 1000;
  }
};

// First changes one property at a time on a lone layer, then tries whole lists, where a layer's
// neighbours and the host's limit also decide the outcome.
TEST_F(CompositionTest, PrepareLeavesToTheHostTheBottomLayersItComposes) {
  ZelClientBuffer* rgba = allocate(16, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ZelClientBuffer* rgb565 = allocate(16, 8, HAL_PIXEL_FORMAT_RGB_565);
  ZelClientBuffer* rgb888 = allocate(8, 16, HAL_PIXEL_FORMAT_RGB_888);
  ASSERT_TRUE(rgba && rgb565 && rgb888);
  // The lists below hold pointers to its members, so it has to live as long as they do.
  ForeignHandles foreign(rgba);

  // One layer at a time: what the host can compose of a layer by itself.
  struct Single {
    const char* what;
    // A plain function pointer, so the lambdas can capture nothing. Each edits a layer that
    // place() has already filled in.
    void (*change)(hwc_layer_1_t&);
    char expected;
  };
  // Each row tries to break one rule and keep the others. The crop past the buffer runs from 8 to
  // 24, still 16 wide like its frame, so the overrun beyond column 16 is what counts, not scaling.
  // The crop of part pixels is 8x8 on both sides and is off by half a pixel only.
  const Single singles[] = {
      {"as it is", [](hwc_layer_1_t&) {}, 'O'},
      {"premultiplied at half alpha", [](hwc_layer_1_t& l) { l.blending = HWC_BLENDING_PREMULT; l.planeAlpha = 128; }, 'O'},
      {"coverage", [](hwc_layer_1_t& l) { l.blending = HWC_BLENDING_COVERAGE; }, 'O'},
      {"no blending at half alpha", [](hwc_layer_1_t& l) { l.planeAlpha = 128; }, 'F'},
      {"an unknown blending", [](hwc_layer_1_t& l) { l.blending = 0x0123; }, 'F'},
      {"flipped both ways", [](hwc_layer_1_t& l) { l.transform = HWC_TRANSFORM_ROT_180; }, 'O'},
      {"a quarter turn, frame turned too",
       [](hwc_layer_1_t& l) {
         l.transform = HWC_TRANSFORM_ROT_90;
         // The 16x8 buffer covers 8x16 once turned, so this frame needs no scaling. The ROT_270
         // row keeps the 16x8 frame and would need it.
         l.displayFrame = {0, 0, 8, 16};
       },
       'O'},
      {"a quarter turn, frame not turned", [](hwc_layer_1_t& l) { l.transform = HWC_TRANSFORM_ROT_270; }, 'F'},
      {"an unknown transform", [](hwc_layer_1_t& l) { l.transform = 8; }, 'F'},
      {"a crop within", [](hwc_layer_1_t& l) { l.sourceCropf = {2, 1, 10, 5}; l.displayFrame = {3, 3, 11, 7}; }, 'O'},
      {"a crop of part pixels", [](hwc_layer_1_t& l) { l.sourceCropf = {0.5f, 0, 8.5f, 8}; l.displayFrame = {0, 0, 8, 8}; }, 'F'},
      {"a crop past the buffer", [](hwc_layer_1_t& l) { l.sourceCropf = {8, 0, 24, 8}; }, 'F'},
      {"scaled", [](hwc_layer_1_t& l) { l.displayFrame = {0, 0, 32, 16}; }, 'F'},
      {"partly off the display", [](hwc_layer_1_t& l) { l.displayFrame = {-8, 44, 8, 52}; }, 'O'},
      {"skipped", [](hwc_layer_1_t& l) { l.flags = HWC_SKIP_LAYER; }, 'F'},
      {"no buffer", [](hwc_layer_1_t& l) { l.handle = nullptr; }, 'F'},
  };
  for (const Single& single : singles) {
    // A fresh list for each row, so that one row's change cannot reach the next.
    LayerList list(1);
    list.place(0, rgba, 4, 4);
    single.change(list[0]);
    ASSERT_EQ(prepare(list), 0);
    EXPECT_EQ(list.types(), std::string(1, single.expected)) << single.what;
    // prepare may rewrite the layers' types but must leave the target's as it was.
    EXPECT_EQ(list.target().compositionType, HWC_FRAMEBUFFER_TARGET) << single.what;
  }

  // Lists: the host takes a bottom run, and the target takes a place in its list.
  struct Listed {
    const char* what;
    // Bottom layer first, as in the list itself.
    std::vector<const ZelClientBuffer*> buffers;
    const char* expected;
  };
  // With four places, four layers fit and no target is needed. A fifth layer brings in the target,
  // which takes a place and leaves three: OOOFF. The target lies above the host's layers, so once
  // a layer falls to the caller those above it must follow: in the middle case the RGB 565 buffer
  // on top is F although the host could compose it alone.
  const Listed lists[] = {
      {"every format", {rgba, rgb565, rgb888}, "OOO"},
      {"as many as the host takes, no target needed", {rgba, rgb565, rgb888, rgba}, "OOOO"},
      {"one more than it takes", {rgba, rgb565, rgb888, rgba, rgb565}, "OOOFF"},
      {"another module's buffer in the middle", {rgba, &foreign.other_module, rgb565}, "OFF"},
      {"a buffer this process does not hold at the bottom", {&foreign.not_held, rgba}, "FF"},
  };
  for (const Listed& listed : lists) {
    LayerList list(listed.buffers.size());
    for (size_t i = 0; i < listed.buffers.size(); ++i) list.place(i, listed.buffers[i], 0, 0);
    ASSERT_EQ(prepare(list), 0);
    EXPECT_EQ(list.types(), listed.expected) << listed.what;
  }

  // The target is the only entry, so prepare has no layer to choose for and must still succeed.
  LayerList empty(0);
  EXPECT_EQ(prepare(empty), 0);
  EXPECT_EQ(empty.target().compositionType, HWC_FRAMEBUFFER_TARGET);
}

// --- Composed frames against a reference ---------------------------------

struct Rgba {
  // The members stand in the byte order of an RGBA 8888 pixel. fill copies this struct into a
  // buffer, and a later test writes through a Rgba pointer to mapped memory, so the order and the
  // size of four bytes must hold.
  uint8_t r, g, b, a;
  bool operator==(const Rgba& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
};

uint8_t mul(uint32_t a, uint32_t b) {
  // a * b / 255 rounded to nearest, without a division, for operands of 0 to 255. For 128 and 100:
  // 12800 + 128 = 12928, plus 12928 >> 8 = 50 gives 12978, and 12978 >> 8 is 50. A factor of 255
  // returns the other operand unchanged.
  const uint32_t t = a * b + 0x80;
  return uint8_t((t + (t >> 8)) >> 8);
}

// A buffer of `format` with every pixel its own, alpha spread over 0..255
// (and colours within it where the layer says they are premultiplied).
struct Pattern {
  ZelClientBuffer* buffer;
  int format;
  std::vector<Rgba> pixels;  // what each pixel reads as
};

Pattern fill(const gralloc_module_t* module, ZelClientBuffer* buffer, int format, unsigned seed,
             bool premultiplied) {
  // If the lock fails, this goes back with no pixels in it.
  Pattern pattern{buffer, format, {}};
  void* mapped = nullptr;
  if (module->lock(module, handle_of(buffer), kCpuUsage, 0, 0, buffer->width, buffer->height,
                   &mapped) != 0)
    return pattern;
  auto* bytes = static_cast<uint8_t*>(mapped);
  // Pixels are written one after another with no gap between rows, so the offsets rely on rows
  // being packed.
  for (int i = 0; i < buffer->width * buffer->height; ++i) {
    // The alpha steps by 37 and wraps at 256. As 37 is odd, 256 pixels in a row meet each alpha
    // once, and the 240 pixels of a 20x12 buffer have 240 different ones.
    const uint8_t r = pattern_byte(i * 4, seed), g = pattern_byte(i * 4 + 1, seed),
                  b = pattern_byte(i * 4 + 2, seed), a = uint8_t(i * 37 + seed);
    Rgba shown{r, g, b, 255};
    if (format == HAL_PIXEL_FORMAT_RGBA_8888) {
      // Scaling by mul keeps each colour at or below its alpha, as premultiplied pixels require.
      shown = premultiplied ? Rgba{mul(r, a), mul(g, a), mul(b, a), a} : Rgba{r, g, b, a};
      std::memcpy(bytes + i * 4, &shown, 4);
    } else if (format == HAL_PIXEL_FORMAT_RGB_888) {
      const uint8_t rgb[3] = {r, g, b};
      std::memcpy(bytes + i * 3, rgb, 3);
    } else {
      // Red takes the top five bits, green the middle six and blue the low five.
      const uint16_t packed = uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3));
      std::memcpy(bytes + i * 2, &packed, 2);
      const uint32_t r5 = r >> 3, g6 = g >> 2, b5 = b >> 3;
      // The top bits are repeated in the low ones, so that full scale stays 255. A red of 171
      // keeps 21 in five bits and reads back as 168 | 5 = 173, which is the value a frame must
      // show, not 171.
      shown = {uint8_t(r5 << 3 | r5 >> 2), uint8_t(g6 << 2 | g6 >> 4), uint8_t(b5 << 3 | b5 >> 2), 255};
    }
    pattern.pixels.push_back(shown);
  }
  module->unlock(module, handle_of(buffer));
  return pattern;
}

// `layer` composed over `frame` (the display's pixels, row by row), as the
// interface defines each blending, transform and crop.
void compose_reference(std::vector<Rgba>& frame, const Pattern& source, const hwc_layer_1_t& layer) {
  // The casts drop fractions, so this holds for crops on whole pixels.
  const int crop_left = int(layer.sourceCropf.left), crop_top = int(layer.sourceCropf.top);
  const int cw = int(layer.sourceCropf.right) - crop_left, ch = int(layer.sourceCropf.bottom) - crop_top;
  // Walks the source and puts each pixel at its one place on the display. That works for unscaled
  // layers; a scaled one would leave gaps or overwrite pixels.
  for (int sy = 0; sy < ch; ++sy) {
    for (int sx = 0; sx < cw; ++sx) {
      // The flips come before the quarter turn. ROT_180 is both flips, and ROT_270 is both flips
      // with ROT_90, so these three tests cover the combinations.
      int x = (layer.transform & HWC_TRANSFORM_FLIP_H) ? cw - 1 - sx : sx;
      int y = (layer.transform & HWC_TRANSFORM_FLIP_V) ? ch - 1 - sy : sy;
      // A clockwise turn: in a 20x12 crop, (0, 0) goes to (11, 0), the top right. make_pair copies
      // the old x and y before tie assigns them, so neither is overwritten too early.
      if (layer.transform & HWC_TRANSFORM_ROT_90) std::tie(x, y) = std::make_pair(ch - 1 - y, x);
      x += layer.displayFrame.left;
      y += layer.displayFrame.top;
      if (x < 0 || y < 0 || x >= kDisplayWidth || y >= kDisplayHeight) continue;
      // The source is read at the unturned sx and sy, since the transform moves only the
      // destination.
      const Rgba s = source.pixels[size_t(crop_top + sy) * source.buffer->width + crop_left + sx];
      Rgba& d = frame[size_t(y) * kDisplayWidth + x];
      const uint8_t pa = layer.planeAlpha;
      if (layer.blending == HWC_BLENDING_NONE) {
        // Without blending, the source's alpha and the plane alpha are both ignored.
        d = {s.r, s.g, s.b, 255};
        continue;
      }
      // Premultiplied first: coverage takes the source's alpha onto its colours.
      const bool coverage = layer.blending == HWC_BLENDING_COVERAGE;
      const Rgba p = coverage ? Rgba{mul(s.r, s.a), mul(s.g, s.a), mul(s.b, s.a), s.a} : s;
      // The share of the target this pixel hides, from its own alpha and the layer's.
      const uint8_t a = mul(p.a, pa);
      auto over = [&](uint8_t source_channel, uint8_t target) {
        // A red of 200, opaque, at plane alpha 128 over 50: a is 128, mul(200, 128) is 100 and
        // mul(50, 127) is 25, so 125 results. The sum is taken as int, and the limit of 255
        // matters when a colour is greater than its alpha.
        return uint8_t(std::min(255, mul(source_channel, pa) + mul(target, 255 - a)));
      };
      d = {over(p.r, d.r), over(p.g, d.g), over(p.b, d.b), 255};
    }
  }
}

struct FrameCase {
  const char* what;
  int format;
  int32_t blending;
  uint8_t alpha;
  hwc_frect_t crop;  // of the 20x12 buffer
  uint32_t transform;
  // May be negative or near the far edge, which puts part of the frame off the display.
  int x, y;  // where the frame starts
};

// Each case lays one patterned layer over the same background, sends both through prepare and set,
// and compares the host's snapshot with compose_reference's result.
TEST_F(CompositionTest, TheHostsFramesAreTheReferencesPixelForPixel) {
  // Beneath every case, an opaque background of the display's size.
  ZelClientBuffer* background_buffer = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGB_888);
  ASSERT_NE(background_buffer, nullptr);
  const Pattern background = fill(module_, background_buffer, HAL_PIXEL_FORMAT_RGB_888, 3, false);

  // The last case starts 9 columns before the right edge and 5 rows above the top, so 9 of its 20
  // columns and 7 of its 12 rows remain.
  const FrameCase cases[] = {
      {"RGBA 8888, no blending", HAL_PIXEL_FORMAT_RGBA_8888, HWC_BLENDING_NONE, 255, {0, 0, 20, 12}, 0, 5, 7},
      {"RGB 565, no blending", HAL_PIXEL_FORMAT_RGB_565, HWC_BLENDING_NONE, 255, {0, 0, 20, 12}, 0, 5, 7},
      {"RGB 888, no blending", HAL_PIXEL_FORMAT_RGB_888, HWC_BLENDING_NONE, 255, {0, 0, 20, 12}, 0, 5, 7},
      {"RGBA 8888, premultiplied", HAL_PIXEL_FORMAT_RGBA_8888, HWC_BLENDING_PREMULT, 255, {0, 0, 20, 12}, 0, 5, 7},
      {"RGBA 8888, premultiplied, plane alpha", HAL_PIXEL_FORMAT_RGBA_8888, HWC_BLENDING_PREMULT, 100, {0, 0, 20, 12}, 0, 5, 7},
      {"RGBA 8888, coverage", HAL_PIXEL_FORMAT_RGBA_8888, HWC_BLENDING_COVERAGE, 255, {0, 0, 20, 12}, 0, 5, 7},
      {"RGBA 8888, coverage, plane alpha", HAL_PIXEL_FORMAT_RGBA_8888, HWC_BLENDING_COVERAGE, 77, {0, 0, 20, 12}, 0, 5, 7},
      {"RGB 565, plane alpha", HAL_PIXEL_FORMAT_RGB_565, HWC_BLENDING_PREMULT, 128, {0, 0, 20, 12}, 0, 5, 7},
      {"RGB 888, crop", HAL_PIXEL_FORMAT_RGB_888, HWC_BLENDING_NONE, 255, {3, 2, 17, 9}, 0, 1, 2},
      {"flip H", HAL_PIXEL_FORMAT_RGB_888, HWC_BLENDING_NONE, 255, {0, 0, 20, 12}, HWC_TRANSFORM_FLIP_H, 5, 7},
      {"flip V", HAL_PIXEL_FORMAT_RGB_565, HWC_BLENDING_NONE, 255, {0, 0, 20, 12}, HWC_TRANSFORM_FLIP_V, 5, 7},
      {"90", HAL_PIXEL_FORMAT_RGBA_8888, HWC_BLENDING_NONE, 255, {0, 0, 20, 12}, HWC_TRANSFORM_ROT_90, 5, 7},
      {"180, crop", HAL_PIXEL_FORMAT_RGB_888, HWC_BLENDING_NONE, 255, {2, 1, 19, 10}, HWC_TRANSFORM_ROT_180, 5, 7},
      {"270, coverage", HAL_PIXEL_FORMAT_RGBA_8888, HWC_BLENDING_COVERAGE, 200, {0, 0, 20, 12}, HWC_TRANSFORM_ROT_270, 30, 20},
      {"clipped by the display", HAL_PIXEL_FORMAT_RGB_565, HWC_BLENDING_NONE, 255, {0, 0, 20, 12}, 0, kDisplayWidth - 9, -5},
  };
  unsigned seed = 10;
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    ZelClientBuffer* buffer = allocate(20, 12, c.format);
    ASSERT_NE(buffer, nullptr);
    // A new seed for each case gives a new pattern, so a frame left over from the previous case is
    // not taken for this one. Colours are premultiplied only where the blending expects it.
    const Pattern pattern = fill(module_, buffer, c.format, seed++, c.blending == HWC_BLENDING_PREMULT);
    LayerList list(2);
    list.place(0, background_buffer, 0, 0);
    hwc_layer_1_t& layer = list[1];
    layer.handle = handle_of(buffer);
    layer.blending = c.blending;
    layer.planeAlpha = c.alpha;
    layer.transform = c.transform;
    layer.sourceCropf = c.crop;
    const int w = int(c.crop.right - c.crop.left), h = int(c.crop.bottom - c.crop.top);
    // ROT_270 contains the ROT_90 bit, so one test finds both quarter turns. The 270 case starts
    // at (30, 20), and its 20x12 crop gets a frame up to (42, 40).
    const bool turned = (c.transform & HWC_TRANSFORM_ROT_90) != 0;
    layer.displayFrame = {c.x, c.y, c.x + (turned ? h : w), c.y + (turned ? w : h)};
    ASSERT_EQ(prepare(list), 0);
    // The target has no buffer in this test, so both layers must be the host's before the
    // comparison means anything.
    ASSERT_EQ(list.types(), "OO");
    ASSERT_EQ(set(list), 0) << host_.log();
    EXPECT_EQ(list[1].releaseFenceFd, -1);
    EXPECT_EQ(list.contents()->retireFenceFd, -1);

    // The background is opaque and fills the display, so its pixels can be the starting frame and
    // only the upper layer has to be composed.
    std::vector<Rgba> expected = background.pixels;
    compose_reference(expected, pattern, layer);
    const Image shown = presented();
    ASSERT_EQ(shown.width, uint32_t(kDisplayWidth)) << host_.log();
    ASSERT_EQ(shown.height, uint32_t(kDisplayHeight));
    int wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      // The snapshot holds three bytes per pixel. The alpha is set to 255 to equal the reference,
      // whose pixels are opaque.
      const Rgba got{shown.rgb[i * 3], shown.rgb[i * 3 + 1], shown.rgb[i * 3 + 2], 255};
      // A mismatch raises `wrong` each time, but just the first three are printed, so a broken
      // frame does not flood the log.
      if (got == expected[i] || ++wrong > 3) continue;
      ADD_FAILURE() << "pixel " << i % kDisplayWidth << "," << i / kDisplayWidth << ": got "
                    << int(got.r) << " " << int(got.g) << " " << int(got.b) << ", expected "
                    << int(expected[i].r) << " " << int(expected[i].g) << " " << int(expected[i].b);
    }
    EXPECT_EQ(wrong, 0);
    release(buffer);
  }
}

// Every pixel of `image` is `color`.
::testing::AssertionResult all_pixels(const Image& image, Rgba color) {
  // Checked first because the loop below indexes by the display's size. The alpha of `color` plays
  // no part.
  if (image.rgb.size() != size_t(kDisplayWidth) * kDisplayHeight * 3)
    return ::testing::AssertionFailure() << "no frame of the display's size";
  for (size_t i = 0; i < image.rgb.size(); i += 3)
    if (image.rgb[i] != color.r || image.rgb[i + 1] != color.g || image.rgb[i + 2] != color.b)
      return ::testing::AssertionFailure() << "pixel " << i / 3 % kDisplayWidth << ","
                                           << i / 3 / kDisplayWidth << " is " << int(image.rgb[i])
                                           << " " << int(image.rgb[i + 1]) << " " << int(image.rgb[i + 2]);
  return ::testing::AssertionSuccess();
}

// Layers the composer leaves to the caller reach the host through the
// framebuffer target, above the host's own, clear where the caller drew nothing.
TEST_F(CompositionTest, LayersLeftToTheCallerComeThroughTheTarget) {
  ZelClientBuffer* bottom = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGB_888);
  ZelClientBuffer* scaled = allocate(8, 8, HAL_PIXEL_FORMAT_RGB_565);
  ZelClientBuffer* target = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGBA_8888,
                                     kCpuUsage | GRALLOC_USAGE_HW_FB);
  ASSERT_TRUE(bottom && scaled && target);
  const Pattern below = fill(module_, bottom, HAL_PIXEL_FORMAT_RGB_888, 5, false);
  LayerList list(2);
  list.place(0, bottom, 0, 0);
  list.place(1, scaled, 10, 10);
  // The 8x8 buffer now has a 16x16 frame. Scaling is what makes prepare leave this layer to the
  // caller.
  list[1].displayFrame = {10, 10, 26, 26};  // twice its size: the caller's to draw
  list.target().handle = handle_of(target);
  ASSERT_EQ(prepare(list), 0);
  ASSERT_EQ(list.types(), "OF");
  // What the caller draws into the target: the scaled layer, opaque, and
  // nothing (transparent) around it.
  void* mapped = nullptr;
  ASSERT_EQ(module_->lock(module_, handle_of(target), kCpuUsage, 0, 0, kDisplayWidth, kDisplayHeight, &mapped), 0);
  auto* pixels = static_cast<Rgba*>(mapped);
  std::vector<Rgba> expected = below.pixels;
  for (int y = 0; y < kDisplayHeight; ++y)
    for (int x = 0; x < kDisplayWidth; ++x) {
      const bool inside = x >= 10 && x < 26 && y >= 10 && y < 26;
      // Under premultiplied blending, four zero bytes add nothing and keep the whole of what lies
      // beneath, so the background must come through unchanged around the square.
      pixels[y * kDisplayWidth + x] = inside ? Rgba{9, 99, 199, 255} : Rgba{0, 0, 0, 0};
      if (inside) expected[size_t(y) * kDisplayWidth + x] = {9, 99, 199, 255};
    }
  // The drawing has to be finished and unlocked before set passes the target on.
  ASSERT_EQ(module_->unlock(module_, handle_of(target)), 0);
  ASSERT_EQ(set(list), 0) << host_.log();
  const Image shown = presented();
  ASSERT_EQ(shown.rgb.size(), expected.size() * 3);
  size_t wrong = 0;
  for (size_t i = 0; i < expected.size(); ++i)
    wrong += Rgba{shown.rgb[i * 3], shown.rgb[i * 3 + 1], shown.rgb[i * 3 + 2], 255} == expected[i] ? 0 : 1;
  EXPECT_EQ(wrong, 0u);
}

// A display with no layers shows nothing, and so does a blanked one, whose
// sets change nothing until it is unblanked.
TEST_F(CompositionTest, NoLayersOrABlankedScreenShowTheDisplayCleared) {
  ZelClientBuffer* buffer = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGB_888);
  ASSERT_NE(buffer, nullptr);
  fill(module_, buffer, HAL_PIXEL_FORMAT_RGB_888, 7, false);
  LayerList shown(1);
  shown.place(0, buffer, 0, 0);
  ASSERT_EQ(prepare(shown), 0);
  ASSERT_EQ(set(shown), 0);
  // Makes sure the display is not black to begin with; otherwise the checks for a cleared display
  // would prove nothing.
  ASSERT_FALSE(all_pixels(presented(), {0, 0, 0, 255}));

  LayerList none(0);
  ASSERT_EQ(prepare(none), 0);
  ASSERT_EQ(set(none), 0) << host_.log();
  EXPECT_TRUE(all_pixels(presented(), {0, 0, 0, 255}));

  // Relies on the types the first prepare left in this list, as set needs no new prepare for an
  // unchanged list here.
  ASSERT_EQ(set(shown), 0);
  ASSERT_EQ(composer_->blank(composer_, HWC_DISPLAY_PRIMARY, 1), 0);
  EXPECT_TRUE(all_pixels(presented(), {0, 0, 0, 255}));
  ASSERT_EQ(prepare(shown), 0);
  // A set on a blanked screen still reports success, though the picture stays black.
  EXPECT_EQ(set(shown), 0);
  EXPECT_TRUE(all_pixels(presented(), {0, 0, 0, 255})) << "a blanked screen showed a set";
  ASSERT_EQ(composer_->blank(composer_, HWC_DISPLAY_PRIMARY, 0), 0);
  // Unblanking is followed by a new set before the picture is expected back.
  ASSERT_EQ(set(shown), 0);
  EXPECT_FALSE(all_pixels(presented(), {0, 0, 0, 255}));
}

// set owns the acquire fences it is given: it waits for each and closes it.
TEST_F(CompositionTest, SetWaitsForAndClosesEveryAcquireFence) {
  ZelClientBuffer* buffer = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGB_888);
  ASSERT_NE(buffer, nullptr);
  LayerList list(1);
  list.place(0, buffer, 0, 0);
  ASSERT_EQ(prepare(list), 0);
  ASSERT_EQ(list.types(), "O");
  int fence[2];
  // A pipe serves as the fence: its read end becomes readable once a byte is written, so the test
  // decides when the fence signals.
  ASSERT_EQ(pipe(fence), 0);
  // From here on the read end belongs to set, and the test must not close it.
  list[0].acquireFenceFd = fence[0];
  std::atomic<bool> returned{false};
  // set blocks on the fence, so it runs in a thread of its own while this one checks that it waits
  // and then signals.
  std::thread setter([&] {
    EXPECT_EQ(set(list), 0);
    returned = true;
  });
  EXPECT_FALSE(eventually([&] { return returned.load(); }, 0.2)) << "set did not wait";
  ASSERT_EQ(write(fence[1], "x", 1), 1);  // signalled
  // Joined before the list is read again, because set writes to it from the other thread.
  setter.join();
  EXPECT_TRUE(returned);
  // The field is reset so that nobody closes the same descriptor a second time.
  EXPECT_EQ(list[0].acquireFenceFd, -1);
  // fcntl answers -1 for a descriptor that is no longer open.
  EXPECT_EQ(fcntl(fence[0], F_GETFD), -1) << "the fence was left open";
  close(fence[1]);
}

// A host that composes no lists (--max-layers 0) says so in its hello: the
// composer then leaves every layer to the caller and posts the framebuffer
// target, which is the frame shown; a list sent anyway is refused.
class HostComposingNothing : public CompositionTest {
 protected:
  HostComposingNothing() : CompositionTest({"--max-layers", "0", "--snapshot", "{dir}/frame.png"}) {}
};

TEST_F(HostComposingNothing, PrepareLeavesEveryLayerToTheCallerAndSetPostsTheTarget) {
  ZelClientBuffer* screen = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGB_888);
  ZelClientBuffer* window = allocate(16, 8, HAL_PIXEL_FORMAT_RGBA_8888);
  ZelClientBuffer* target = allocate(kDisplayWidth, kDisplayHeight, HAL_PIXEL_FORMAT_RGBA_8888,
                                     kCpuUsage | GRALLOC_USAGE_HW_FB);
  ASSERT_TRUE(screen && window && target);
  fill(module_, screen, HAL_PIXEL_FORMAT_RGB_888, 11, false);
  fill(module_, window, HAL_PIXEL_FORMAT_RGBA_8888, 12, false);
  LayerList list(2);
  list.place(0, screen, 0, 0);
  list.place(1, window, 4, 4);
  list.target().handle = handle_of(target);
  ASSERT_EQ(prepare(list), 0);
  EXPECT_EQ(list.types(), "FF");
  EXPECT_EQ(list.target().compositionType, HWC_FRAMEBUFFER_TARGET);

  // What the caller drew into the target is what the display shows.
  const Pattern drawn = fill(module_, target, HAL_PIXEL_FORMAT_RGBA_8888, 13, false);
  // Read before set, so that the increase by exactly one can be credited to it.
  const uint64_t posts = inspector_.stats().posts;
  ASSERT_EQ(set(list), 0) << host_.log();
  EXPECT_TRUE(eventually([&] { return inspector_.stats().posts == posts + 1; })) << host_.log();
  const Image shown = presented();
  ASSERT_EQ(shown.rgb.size(), drawn.pixels.size() * 3);
  size_t wrong = 0;
  for (size_t i = 0; i < drawn.pixels.size(); ++i) {
    // The target's pixels carry varied alphas, but the display shows their colours as they are,
    // with nothing blended beneath.
    const Rgba expected{drawn.pixels[i].r, drawn.pixels[i].g, drawn.pixels[i].b, 255};
    wrong += Rgba{shown.rgb[i * 3], shown.rgb[i * 3 + 1], shown.rgb[i * 3 + 2], 255} == expected ? 0 : 1;
  }
  EXPECT_EQ(wrong, 0u);

  // Speaks to the host directly, since the composer left both layers to the caller and so gives no
  // view of how the host treats a list.
  RawClient raw;
  ASSERT_TRUE(raw.connect(host_.socket_path()));
  const Reply hello = raw.call(wire::Type::kHello, wire::HelloRequest{{}, wire::kVersion, 0});
  wire::HelloAnswer answer{};
  // The size is checked before the copy, so a short answer cannot be read past its end.
  ASSERT_EQ(hello.bytes.size(), sizeof answer);
  std::memcpy(&answer, hello.bytes.data(), sizeof answer);
  EXPECT_EQ(answer.status, 0);
  EXPECT_EQ(answer.max_layers, 0u);
  // No layer follows the fixed fields, and the request is refused all the same. It asks for an
  // answer, so there is a refusal to read.
  wire::ComposeRequest empty{wire::make_header(wire::Type::kCompose, sizeof empty, 2, wire::kFlagAnswer), 0, 0};
  ASSERT_TRUE(raw.send_raw(&empty, sizeof empty));
  const Reply refused = raw.receive();
  EXPECT_EQ(refused.status, wire::kBudgetRefusal);
  // The value of a budget refusal names the limit that was hit.
  EXPECT_EQ(refused.value, uint64_t(wire::Budget::kLayers));
}

}  // namespace
}  // namespace zel::test
