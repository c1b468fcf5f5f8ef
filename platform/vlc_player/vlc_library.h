#pragma once

// libVLC is opened on first use instead of at program start: with libvlccore and what it brings
// it is loader work at every start, a player window's too, and most sessions never play through
// it. Inside cdl::platform the objects below answer to the API's names.

#include <vlc/vlc.h>

#include "core/util/lazy_library.h"

namespace cdl::platform {

// The address of a function of libVLC, nullptr when the library or the function is missing.
void* vlcLibrarySymbol(const char* name);

// Without the library, int results are -1 and handles null.
#define CDL_VLC_FUNCTION(name) CDL_LAZY_LIBRARY_FUNCTION(vlcLibrarySymbol, name)
CDL_VLC_FUNCTION(libvlc_new)
CDL_VLC_FUNCTION(libvlc_release)
CDL_VLC_FUNCTION(libvlc_errmsg)
CDL_VLC_FUNCTION(libvlc_free)
CDL_VLC_FUNCTION(libvlc_event_attach)
CDL_VLC_FUNCTION(libvlc_audio_get_track_description)
CDL_VLC_FUNCTION(libvlc_audio_set_delay)
CDL_VLC_FUNCTION(libvlc_audio_set_track)
CDL_VLC_FUNCTION(libvlc_audio_set_volume)
CDL_VLC_FUNCTION(libvlc_media_add_option)
CDL_VLC_FUNCTION(libvlc_media_get_codec_description)
CDL_VLC_FUNCTION(libvlc_media_get_duration)
CDL_VLC_FUNCTION(libvlc_media_get_meta)
CDL_VLC_FUNCTION(libvlc_media_get_stats)
CDL_VLC_FUNCTION(libvlc_media_new_location)
CDL_VLC_FUNCTION(libvlc_media_release)
CDL_VLC_FUNCTION(libvlc_media_tracks_get)
CDL_VLC_FUNCTION(libvlc_media_tracks_release)
CDL_VLC_FUNCTION(libvlc_media_player_add_slave)
CDL_VLC_FUNCTION(libvlc_media_player_event_manager)
CDL_VLC_FUNCTION(libvlc_media_player_new)
CDL_VLC_FUNCTION(libvlc_media_player_play)
CDL_VLC_FUNCTION(libvlc_media_player_release)
CDL_VLC_FUNCTION(libvlc_media_player_set_media)
CDL_VLC_FUNCTION(libvlc_media_player_set_pause)
CDL_VLC_FUNCTION(libvlc_media_player_set_rate)
CDL_VLC_FUNCTION(libvlc_media_player_set_time)
CDL_VLC_FUNCTION(libvlc_media_player_stop)
CDL_VLC_FUNCTION(libvlc_track_description_list_release)
CDL_VLC_FUNCTION(libvlc_video_get_size)
CDL_VLC_FUNCTION(libvlc_video_get_spu_description)
CDL_VLC_FUNCTION(libvlc_video_set_callbacks)
CDL_VLC_FUNCTION(libvlc_video_set_format_callbacks)
CDL_VLC_FUNCTION(libvlc_video_set_spu)
CDL_VLC_FUNCTION(libvlc_video_set_spu_delay)
#undef CDL_VLC_FUNCTION

}  // namespace cdl::platform
