# The video view is a widget.
target_link_libraries(cinderlux_playback PUBLIC Qt6::Widgets)
target_link_libraries(cinderlux_playback PUBLIC vlc_player)
