// Logging, tracing and memory functions that the module takes from libzel.so.
#ifndef ZEL_TRANSPORT_SUPPORT_CALLS_H
#define ZEL_TRANSPORT_SUPPORT_CALLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The levels of TqLogPrint: a failure, a refused lock request, a call trace.
enum { ZEL_LEVEL_FAILURE = 1, ZEL_LEVEL_REJECTED = 2, ZEL_LEVEL_TRACE = 3 };

// Writes one line with a level and a tag. Leaves errno as it found it: the
// module reads errno after a failure line to form its status.
int TqLogPrint(int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// A block of `size` bytes (contents unspecified), or null when memory runs out.
void* tq_malloc(uint32_t size);
// Releases a block from tq_malloc; null is accepted.
int tq_free(void* block);

// Tracing switch. Readers load both flags atomically: ZelUtilsTracingInit may
// run on several threads at once and publishes _ZelTracingEnabled before it
// sets _ZelTracingInited.
extern int _ZelTracingInited;
extern int _ZelTracingEnabled;
int ZelUtilsTracingInit(void);

#ifdef __cplusplus
}
#endif

#endif
