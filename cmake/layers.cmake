# The layers of the product, each a static library that links only the layers below it:
#   core <- platform <- net <- packages (playback engines) ; core <- l10n
#   core <- data <- capabilities <- ui <- features <- app <- runner
# Each layer compiles against an include view of itself and what lies below, so an upward
# include fails to build (tests/build/layer_probe checks it).

cdl_include_view(core core)
cdl_include_view(platform core platform)
cdl_include_view(net core data/net)
cdl_include_view(l10n core l10n)
# Media-name recognition and matching: pure code on core, visible to data and everything above.
cdl_include_view(recognition core packages/cinderlux_recognition)
# The speech library binding: on core, visible to capabilities and everything above.
cdl_include_view(speech_binding core packages/speech_binding)
# The media library binding, presets and planner: on core, visible to capabilities and above.
cdl_include_view(media_binding core packages/media_binding)
cdl_include_view(packages core platform data/net packages)
cdl_include_view(data core platform packages/cinderlux_recognition data)
cdl_include_view(capabilities core platform packages/cinderlux_recognition packages/speech_binding
  packages/media_binding data capabilities)
cdl_include_view(ui core platform packages/cinderlux_recognition packages/speech_binding
  packages/media_binding l10n data capabilities ui)
cdl_include_view(features core platform l10n data capabilities ui packages features)
cdl_include_view(app core platform l10n data capabilities ui packages features app)
cdl_include_view(runner core platform l10n data capabilities ui packages features app runner)

cdl_add_layer(cinderlux_core VIEW core DIRS core
  LINKS Qt6::Core Qt6::Concurrent QCoro6::Core nlohmann_json::nlohmann_json ${CMAKE_DL_LIBS})
# Executables export their symbols so that stack texts (writer errors, stray-write reports)
# name the functions.
target_link_options(cinderlux_core INTERFACE -rdynamic)

find_package(Qt6Keychain REQUIRED)
pkg_check_modules(LIBVLC REQUIRED IMPORTED_TARGET libvlc)
cdl_add_layer(cinderlux_platform VIEW platform DIRS platform
  LINKS cinderlux_core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::DBus Qt6Keychain::Qt6Keychain)
# libVLC itself is opened on first use (vlc_library.cpp); only its headers are compiled against.
target_include_directories(cinderlux_platform PUBLIC ${LIBVLC_INCLUDE_DIRS})
if(WIN32)
  file(GLOB_RECURSE CDL_PLATFORM_WIN CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/windows/*.cpp)
  target_sources(cinderlux_platform PRIVATE ${CDL_PLATFORM_WIN})
endif()

# The loopback HTTP server and the HTTP client: the gateway, split volumes and web playback.
# OpenSSL itself is opened on first use (openssl_library.cpp); only its headers are compiled
# against. Replies are awaited through QCoro Core's signal waits (reply_ready_signal.h), which
# keeps QCoro's network library out of the start.
cdl_add_layer(cinderlux_net VIEW net DIRS data/net LINKS cinderlux_core Qt6::Network)
target_include_directories(cinderlux_net PUBLIC ${OPENSSL_INCLUDE_DIR})

cdl_add_layer(cinderlux_l10n VIEW l10n DIRS l10n LINKS cinderlux_core Qt6::Widgets)

# Names are matched through PCRE2 itself (QRegularExpression's engine) on the parser's hot path.
pkg_check_modules(PCRE2_16 REQUIRED IMPORTED_TARGET libpcre2-16)
cdl_add_layer(cinderlux_recognition VIEW recognition DIRS packages/cinderlux_recognition
  LINKS cinderlux_core PkgConfig::PCRE2_16)

# Loads the speech library (native/speech) at run time; it is built beside the program.
cdl_add_layer(cinderlux_speech_binding VIEW speech_binding DIRS packages/speech_binding
  LINKS cinderlux_core)
add_dependencies(cinderlux_speech_binding cinderlux_whisper)

# Loads the media library (native/media) at run time from beside the program; zips DVD subtitle
# pairs with libzip, opened on first use (zip_library.cpp): only its headers are compiled against.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
cdl_add_layer(cinderlux_media_binding VIEW media_binding DIRS packages/media_binding
  LINKS cinderlux_core)
target_include_directories(cinderlux_media_binding PUBLIC ${LIBZIP_INCLUDE_DIRS})
add_dependencies(cinderlux_media_binding cinderlux_ffmpeg)

# Playback engines: the backend interface, prepared inputs, the mpv and VLC engines and the
# router between them.
pkg_check_modules(MPV REQUIRED IMPORTED_TARGET mpv)
cdl_add_layer(cinderlux_playback VIEW packages DIRS packages/playback
  LINKS cinderlux_core Qt6::Widgets)
cdl_add_layer(cinderlux_media_inputs VIEW packages DIRS packages/media_inputs
  LINKS cinderlux_playback cinderlux_platform cinderlux_net)
# libmpv itself is opened on first use (mpv_library.cpp); only its headers are compiled against.
cdl_add_layer(cinderlux_mpv_engine VIEW packages DIRS packages/mpv_engine
  LINKS cinderlux_media_inputs Qt6::OpenGL Qt6::OpenGLWidgets)
target_include_directories(cinderlux_mpv_engine PUBLIC ${MPV_INCLUDE_DIRS})
cdl_add_layer(cinderlux_vlc_engine VIEW packages DIRS packages/vlc_engine
  LINKS cinderlux_media_inputs cinderlux_platform)
cdl_add_layer(cinderlux_engine_router VIEW packages DIRS packages/engine_router
  LINKS cinderlux_mpv_engine cinderlux_vlc_engine)

cdl_add_layer(cinderlux_data VIEW data DIRS data EXCLUDE data/net
  LINKS cinderlux_platform cinderlux_net cinderlux_recognition PkgConfig::SQLITE3)
cdl_precompile_headers(cinderlux_data)
# libsmbclient, libssh and libcurl themselves are opened on first use (smb_library.cpp,
# ssh_library.cpp, data/net/curl_library.cpp); only their headers are compiled against.
target_include_directories(cinderlux_data PUBLIC ${SMBCLIENT_INCLUDE_DIRS} ${LIBSSH_INCLUDE_DIRS})
# Crash-report client key in URL form; empty keeps reports on this machine.
target_compile_definitions(cinderlux_data PRIVATE CDL_CRASH_REPORT_DSN="${CDL_CRASH_REPORT_DSN}")
# Where the update check finds the release manifest and what its addresses must be; empty: no check.
set(CDL_UPDATE_MANIFEST_URL "" CACHE STRING "HTTPS address of the release manifest (/release.json)")
set(CDL_UPDATE_DOWNLOAD_URL "" CACHE STRING "HTTPS address of the download page (/download/)")
set(CDL_UPDATE_RELEASE_PREFIX "" CACHE STRING "Release-page prefix ending in /releases/tag/")
target_compile_definitions(cinderlux_data PRIVATE
  CDL_UPDATE_MANIFEST_URL="${CDL_UPDATE_MANIFEST_URL}"
  CDL_UPDATE_DOWNLOAD_URL="${CDL_UPDATE_DOWNLOAD_URL}"
  CDL_UPDATE_RELEASE_PREFIX="${CDL_UPDATE_RELEASE_PREFIX}")
# The key the assistant sends to the platform's model; empty: platform turns fail
# "configurationRequired" until the build sets one.
set(CDL_ASSISTANT_PLATFORM_KEY "" CACHE STRING "Key of the platform's assistant model (empty: none)")
target_compile_definitions(cinderlux_data PRIVATE
  CDL_ASSISTANT_PLATFORM_KEY="${CDL_ASSISTANT_PLATFORM_KEY}")
# Origins of the platform API for the two server environments.
set(CDL_PLATFORM_ORIGIN_PRODUCTION "https://api.cinderlux.app" CACHE STRING "Platform API origin of the production environment")
set(CDL_PLATFORM_ORIGIN_TEST "https://api-local.cinderlux.app" CACHE STRING "Platform API origin of the test environment")
# The fixed prefixes of the platform's sync-space access and refresh tokens.
set(CDL_SPACE_ACCESS_TOKEN_PREFIX "sat_" CACHE STRING "Prefix of the platform's sync-space access tokens")
set(CDL_SPACE_REFRESH_TOKEN_PREFIX "srt_" CACHE STRING "Prefix of the platform's sync-space refresh tokens")
target_compile_definitions(cinderlux_data PRIVATE
  CDL_PLATFORM_ORIGIN_PRODUCTION="${CDL_PLATFORM_ORIGIN_PRODUCTION}"
  CDL_PLATFORM_ORIGIN_TEST="${CDL_PLATFORM_ORIGIN_TEST}"
  CDL_SPACE_ACCESS_TOKEN_PREFIX="${CDL_SPACE_ACCESS_TOKEN_PREFIX}"
  CDL_SPACE_REFRESH_TOKEN_PREFIX="${CDL_SPACE_REFRESH_TOKEN_PREFIX}")

# OAuth applications of the cloud drives (client id and authorization endpoint); empty leaves cloud
# sign-in unavailable.
foreach(drive ONEDRIVE DROPBOX BAIDU)
  set(CDL_${drive}_CLIENT_ID "" CACHE STRING "OAuth client id of the ${drive} drive")
  set(CDL_${drive}_AUTHORIZE "" CACHE STRING "OAuth authorization endpoint of the ${drive} drive")
  set_property(SOURCE ${CMAKE_SOURCE_DIR}/data/sources/cloud/cloud_services.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS CDL_${drive}_CLIENT_ID="${CDL_${drive}_CLIENT_ID}"
    CDL_${drive}_AUTHORIZE="${CDL_${drive}_AUTHORIZE}")
endforeach()

# The assistant's page reader parses web pages with gumbo, opened on the first page read
# (gumbo_library.cpp): only its headers are compiled against.
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
cdl_add_layer(cinderlux_capabilities VIEW capabilities DIRS capabilities
  LINKS cinderlux_data cinderlux_speech_binding cinderlux_media_binding)
target_include_directories(cinderlux_capabilities PUBLIC ${GUMBO_INCLUDE_DIRS})
cdl_precompile_headers(cinderlux_capabilities)
# The speech models' catalogue, as ":/speech/asr_models.json", and their download origin (empty:
# no download; a user imports a model file instead).
qt_add_resources(cinderlux_capabilities cdl_asr_models PREFIX /speech BASE ${CMAKE_SOURCE_DIR}/capabilities/speech
  FILES ${CMAKE_SOURCE_DIR}/capabilities/speech/asr_models.json)
# The browser client of web playback, as ":/web_playback/index.html", "app.css" and "app.js".
qt_add_resources(cinderlux_capabilities cdl_web_playback_client PREFIX /web_playback
  BASE ${CMAKE_SOURCE_DIR}/capabilities/web_playback/web
  FILES ${CMAKE_SOURCE_DIR}/capabilities/web_playback/web/index.html
  ${CMAKE_SOURCE_DIR}/capabilities/web_playback/web/app.css
  ${CMAKE_SOURCE_DIR}/capabilities/web_playback/web/app.js)
# The maker-hosted web-search MCP service (its root address); empty: no web-search preset.
set(CDL_WEB_SEARCH_MCP_URL "" CACHE STRING "HTTPS root address of the web-search MCP service (empty: none)")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/capabilities/assistant/external/external_presets.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS CDL_WEB_SEARCH_MCP_URL="${CDL_WEB_SEARCH_MCP_URL}")
set(CDL_ASR_MODEL_ORIGIN "" CACHE STRING "HTTPS origin that serves /models/whisper/<sha256>/<file>")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/capabilities/speech/asr_model_store.cpp APPEND PROPERTY
  COMPILE_DEFINITIONS CDL_ASR_MODEL_ORIGIN="${CDL_ASR_MODEL_ORIGIN}")
cdl_add_layer(cinderlux_ui VIEW ui DIRS ui
  LINKS cinderlux_capabilities cinderlux_l10n Qt6::Widgets Qt6::Svg)
cdl_precompile_headers(cinderlux_ui ${CDL_PCH_WIDGETS_HEADERS})
# The Lucide icon font that scripts/bootstrap installs, embedded as ":/fonts/lucide.ttf".
set(CDL_LUCIDE_FONT "/opt/cinderlux-assets/lucide-static-1.87.0/node_modules/lucide-static/font/lucide.ttf"
  CACHE FILEPATH "The Lucide icon font (lucide-static)")
if(NOT EXISTS "${CDL_LUCIDE_FONT}")
  message(FATAL_ERROR "Icon font missing at ${CDL_LUCIDE_FONT}: run scripts/bootstrap")
endif()
set_source_files_properties("${CDL_LUCIDE_FONT}" PROPERTIES QT_RESOURCE_ALIAS lucide.ttf)
qt_add_resources(cinderlux_ui cdl_icon_font PREFIX /fonts FILES "${CDL_LUCIDE_FONT}")
# The pairing pages draw QR codes with libqrencode, opened on the first code drawn: only its
# headers are compiled against. Dictation records through Qt Multimedia in a module of its own
# (native/audio_input), opened on the first recording.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
cdl_add_layer(cinderlux_features VIEW features DIRS features
  LINKS cinderlux_ui cinderlux_engine_router)
target_include_directories(cinderlux_features PUBLIC ${QRENCODE_INCLUDE_DIRS})
add_dependencies(cinderlux_features cinderlux_audio_input)
cdl_precompile_headers(cinderlux_features ${CDL_PCH_WIDGETS_HEADERS})
# Our own brand images of the media-server and cloud-drive kinds, as ":/assets/branding/<kind>.svg".
qt_add_resources(cinderlux_features cdl_branding PREFIX /assets BASE "${CMAKE_SOURCE_DIR}/assets"
  FILES ${CMAKE_SOURCE_DIR}/assets/branding/onedrive.svg ${CMAKE_SOURCE_DIR}/assets/branding/dropbox.svg
  ${CMAKE_SOURCE_DIR}/assets/branding/plex.svg ${CMAKE_SOURCE_DIR}/assets/branding/jellyfin.svg
  ${CMAKE_SOURCE_DIR}/assets/branding/emby.svg)
cdl_add_layer(cinderlux_app VIEW app DIRS app LINKS cinderlux_features)
# The running version (About, the update check, the developer entry) is the project's version.
target_compile_definitions(cinderlux_app PRIVATE CDL_APP_VERSION="${PROJECT_VERSION}")
