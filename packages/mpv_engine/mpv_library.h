#pragma once

// libmpv is opened on first use instead of at program start: with its codecs it brings some 160
// shared libraries, whose loading was most of the time between exec and the first window.
// Inside cdl::media the objects below answer to the API's names.

#include <mpv/client.h>
#include <mpv/render_gl.h>
#include <QFuture>

#include "core/util/lazy_library.h"

namespace cdl::media {

// The address of one libmpv function, nullptr when the library or the function is missing.
void* mpvLibrarySymbol(const char* name);

// Opens libmpv now (once per process); false when it cannot be loaded.
bool loadMpvLibrary();

// Opens libmpv on a pool thread, once per process; the future answers loadMpvLibrary's result.
// A caller on the UI thread awaits it before its first mpv call, which would otherwise wait for
// the load right there.
QFuture<bool> mpvLibraryLoading();

// Starts mpvLibraryLoading, so that the first playback does not wait for it.
void preloadMpvLibrary();

// Before the toolkit starts, in a process that opens libmpv soon: the libraries it needs are
// listed on a thread meanwhile (listLazyLibraryStepsAhead), not when the load begins.
void listMpvLibraryStepsAhead();

// Without the library, int results are MPV_ERROR_UNINITIALIZED and handles null.
#define CDL_MPV_FUNCTION(name) \
  CDL_LAZY_LIBRARY_FUNCTION(mpvLibrarySymbol, name, MPV_ERROR_UNINITIALIZED)
CDL_MPV_FUNCTION(mpv_create)
CDL_MPV_FUNCTION(mpv_initialize)
CDL_MPV_FUNCTION(mpv_terminate_destroy)
CDL_MPV_FUNCTION(mpv_error_string)
CDL_MPV_FUNCTION(mpv_set_option_string)
CDL_MPV_FUNCTION(mpv_request_log_messages)
CDL_MPV_FUNCTION(mpv_observe_property)
CDL_MPV_FUNCTION(mpv_set_wakeup_callback)
CDL_MPV_FUNCTION(mpv_wait_event)
CDL_MPV_FUNCTION(mpv_get_property_async)
CDL_MPV_FUNCTION(mpv_set_property_async)
CDL_MPV_FUNCTION(mpv_command_node_async)
CDL_MPV_FUNCTION(mpv_render_context_create)
CDL_MPV_FUNCTION(mpv_render_context_free)
CDL_MPV_FUNCTION(mpv_render_context_render)
CDL_MPV_FUNCTION(mpv_render_context_set_update_callback)
CDL_MPV_FUNCTION(mpv_render_context_update)
#undef CDL_MPV_FUNCTION

}  // namespace cdl::media
