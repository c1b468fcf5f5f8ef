/*
 * Wraps malloc and free; a zero size still asks for one byte.
 */
#include "cinderlux_remote.h"

#include <stdlib.h>

void* cdl_remote_alloc(unsigned long size) { return malloc(size ? size : 1); }

void cdl_remote_free(void* ptr) { free(ptr); }
