/*
 * Supplies a constant version number, 1, through one plain function.
 */
#include "cinderlux_ffmpeg.h"

int cdl_media_version(void) { return 1; }
