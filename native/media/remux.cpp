// The remux and transcode operations.
#include <cerrno>

#include "internal/job.h"

namespace cdl_media {

int run_remux(JobRun&, bool) { return AVERROR(ENOTSUP); }

}  // namespace cdl_media
