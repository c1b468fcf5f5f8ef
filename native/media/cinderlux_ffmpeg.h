#ifndef CINDERLUX_FFMPEG_H
#define CINDERLUX_FFMPEG_H
#ifdef __cplusplus
extern "C" {
#endif
#define CDL_EXPORT __attribute__((visibility("default")))
/* Interface version; the app requires 1. */
CDL_EXPORT int cdl_media_version(void);
#ifdef __cplusplus
}
#endif
#endif
