# The application code: one static library.
cdl_collect_sources(CDL_APP_SOURCES app ui l10n core data capabilities features assistant)
add_library(cinderlux_app STATIC ${CDL_APP_SOURCES})
cdl_target_defaults(cinderlux_app)
target_compile_definitions(cinderlux_app PRIVATE CDL_CRASH_REPORT_DSN="${CDL_CRASH_REPORT_DSN}")
target_link_libraries(cinderlux_app PUBLIC
  cinderlux_platform cinderlux_packages
  Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Network Qt6::Svg Qt6::OpenGLWidgets Qt6::Concurrent
  QCoro6::Core QCoro6::Network
  nlohmann_json::nlohmann_json OpenSSL::SSL OpenSSL::Crypto PkgConfig::SQLITE3 PkgConfig::SMBCLIENT PkgConfig::LIBCURL PkgConfig::LIBSSH)

# Origins of the platform API for the two server environments.
set(CDL_PLATFORM_ORIGIN_PRODUCTION "https://api.cinderlux.app" CACHE STRING "Platform API origin of the production environment")
set(CDL_PLATFORM_ORIGIN_TEST "https://api-local.cinderlux.app" CACHE STRING "Platform API origin of the test environment")
target_compile_definitions(cinderlux_app PRIVATE
  CDL_PLATFORM_ORIGIN_PRODUCTION="${CDL_PLATFORM_ORIGIN_PRODUCTION}"
  CDL_PLATFORM_ORIGIN_TEST="${CDL_PLATFORM_ORIGIN_TEST}")

# Executables export their symbols so that stack texts (writer errors, stray-write reports)
# name the functions.
target_link_options(cinderlux_app INTERFACE -rdynamic)
