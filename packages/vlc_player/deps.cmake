# The video view is a widget.
target_link_libraries(vlc_player PUBLIC Qt6::Widgets)
