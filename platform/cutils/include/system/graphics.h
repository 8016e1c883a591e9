// Stand-in for the platform's pixel-format numbers (system/core headers):
// the formats the module takes, and the buffer transforms.
#ifndef SYSTEM_CORE_INCLUDE_ANDROID_GRAPHICS_H
#define SYSTEM_CORE_INCLUDE_ANDROID_GRAPHICS_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  HAL_PIXEL_FORMAT_RGBA_8888 = 1,
  HAL_PIXEL_FORMAT_RGBX_8888 = 2,
  HAL_PIXEL_FORMAT_RGB_888 = 3,
  HAL_PIXEL_FORMAT_RGB_565 = 4,
  HAL_PIXEL_FORMAT_BGRA_8888 = 5,
} android_pixel_format_t;

typedef enum {
  HAL_TRANSFORM_FLIP_H = 1,
  HAL_TRANSFORM_FLIP_V = 2,
  HAL_TRANSFORM_ROT_90 = 4,
  HAL_TRANSFORM_ROT_180 = 3,
  HAL_TRANSFORM_ROT_270 = 7,
} android_transform_t;

#ifdef __cplusplus
}
#endif

#endif
