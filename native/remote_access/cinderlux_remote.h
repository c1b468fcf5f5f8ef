#ifndef CINDERLUX_REMOTE_H
#define CINDERLUX_REMOTE_H
#ifdef __cplusplus
extern "C" {
#endif
#define CDL_EXPORT __attribute__((visibility("default")))
/* Allocates a buffer that only cdl_remote_free may release. */
CDL_EXPORT void* cdl_remote_alloc(unsigned long size);
CDL_EXPORT void cdl_remote_free(void* ptr);
#ifdef __cplusplus
}
#endif
#endif
