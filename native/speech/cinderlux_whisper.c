#include "cinderlux_whisper.h"

int cdl_asr_version(void) { return 1; }
