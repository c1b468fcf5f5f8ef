// The snapshot and animated preview operations.
#include <cerrno>

#include "internal/job.h"
#include "internal/picture.h"

namespace cdl_media {

int run_snapshot(JobRun&) { return AVERROR(ENOTSUP); }
int run_animated_preview(JobRun&) { return AVERROR(ENOTSUP); }

}  // namespace cdl_media
