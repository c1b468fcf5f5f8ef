# libmpv (client and OpenGL render API), the loopback HTTP server of the application library and
# the playback types.
pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
target_link_libraries(cinderlux_media PUBLIC PkgConfig::MPV cinderlux_playback cinderlux_app
  Qt6::Widgets Qt6::OpenGL Qt6::OpenGLWidgets Qt6::Concurrent)
# The application library links this one too; keep moc from turning that into a build cycle.
set_target_properties(cinderlux_media PROPERTIES AUTOGEN_ORIGIN_DEPENDS OFF)
