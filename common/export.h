/* Marks a symbol a shared object exports. Every library here builds with
 * hidden visibility and an export list; what is not marked stays inside. */
#ifndef ZEL_COMMON_EXPORT_H
#define ZEL_COMMON_EXPORT_H

#define ZEL_EXPORT __attribute__((visibility("default")))

#endif
