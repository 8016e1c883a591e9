#include "buffer_map.h"

ZelBufferMap gZelBufferMap;
