// The virtual framebuffer device: a library that, linked ahead of the C
// library (or preloaded), answers for the two framebuffer device files
// "/dev/graphics/fb0" and "/dev/fb0" and forwards every other open, ioctl and
// close. It is configured from the environment, read at every open:
//
//   ZEL_VFB_PATHS     which of the two files exist, separated by ':'
//                     (default "/dev/graphics/fb0"; "" for neither). A file
//                     that is not listed does not exist (ENOENT).
//   ZEL_VFB_GEOMETRY  "<xres>x<yres>x<bits per pixel>" (default "1280x720x32")
//   ZEL_VFB_QUERY_ERRNO  when set to a number, FBIOGET_VSCREENINFO fails with
//                     -1 and that errno
#ifndef PLATFORM_VIRTUAL_FRAMEBUFFER_H
#define PLATFORM_VIRTUAL_FRAMEBUFFER_H

#define ZEL_VFB_PATHS "ZEL_VFB_PATHS"
#define ZEL_VFB_GEOMETRY "ZEL_VFB_GEOMETRY"
#define ZEL_VFB_QUERY_ERRNO "ZEL_VFB_QUERY_ERRNO"

#ifdef __cplusplus
extern "C" {
#endif

// How many descriptors of the virtual device are open in this process.
int vfb_open_descriptors(void);

#ifdef __cplusplus
}
#endif

#endif
