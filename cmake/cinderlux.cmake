# Shared build helpers.

set(CDL_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
# A unity source includes the .cpp files, so g++ takes them for headers and flags coroutine
# frames that hold a type of the file's anonymous namespace; each .cpp is still included once.
if(CMAKE_UNITY_BUILD)
  list(APPEND CDL_WARNINGS -Wno-subobject-linkage)
endif()
# Tests need neither speed nor debug info; building them lean is most of what a cold build can
# save (the product keeps -O2, and line tables for its stack texts; a test's failure names its file
# and line without them).
set(CDL_TEST_DEBUG_INFO -g0 CACHE STRING "Debug info of the tests (the asan preset's reports want -g1)")
set(CDL_TEST_COMPILE_OPTIONS -Og ${CDL_TEST_DEBUG_INFO})

# Precompiled headers: the standard, Qt, QCoro and JSON headers that most files include. They are
# third-party headers only, so a layer's include view still decides which of our headers it sees.
# A target needs enough batches to repay building its own (about as long as one batch).
option(CDL_PRECOMPILED_HEADERS "Precompile the common third-party headers" ON)
set(CDL_PCH_CORE_HEADERS
  <algorithm> <chrono> <functional> <memory> <optional> <stdexcept> <vector>
  <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QFuture> <QHash> <QList> <QObject>
  <QPointer> <QPromise> <QRegularExpression> <QSet> <QString> <QStringList> <QTimer> <QUrl>
  <QCoroFuture> <QCoroTask> <nlohmann/json.hpp>)
set(CDL_PCH_WIDGETS_HEADERS
  <QApplication> <QHBoxLayout> <QLabel> <QLineEdit> <QPainter> <QVBoxLayout> <QWidget>)

function(cdl_precompile_headers target)
  if(NOT CDL_PRECOMPILED_HEADERS)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${CDL_PCH_CORE_HEADERS} ${ARGN})
endfunction()

# mold links the test programs several times faster than ld.bfd.
find_program(CDL_MOLD mold)
if(CDL_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# Sources of a folder tree, without tests. EXCLUDE takes folders (relative to the root) that
# belong to another target.
function(cdl_collect_sources out)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  set(result)
  foreach(dir IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS
      ${CMAKE_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_SOURCE_DIR}/${dir}/*.h ${CMAKE_SOURCE_DIR}/${dir}/*.qrc)
    list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
    list(FILTER found EXCLUDE REGEX "/platform/windows/")
    foreach(skip IN LISTS ARG_EXCLUDE)
      list(FILTER found EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${skip}/")
    endforeach()
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(cdl_collect_tests out)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  set(result)
  foreach(dir IN LISTS ARG_UNPARSED_ARGUMENTS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*_test.cpp)
    foreach(skip IN LISTS ARG_EXCLUDE)
      list(FILTER found EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${skip}/")
    endforeach()
    list(APPEND result ${found})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# An include view: a folder of the build tree that shows only the named folders of the source
# tree, under their own paths ("core", "data/net"). A target compiled against a view cannot
# include a header of a layer above it: the path does not exist there.
function(cdl_include_view name)
  set(root ${CMAKE_BINARY_DIR}/include-views/${name})
  file(REMOVE_RECURSE ${root})
  foreach(entry IN LISTS ARGN)
    get_filename_component(parent ${root}/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${entry} ${root}/${entry} SYMBOLIC)
  endforeach()
  set_property(GLOBAL PROPERTY CDL_VIEW_${name} ${ARGN})
endfunction()

function(cdl_view_dir out name)
  set(${out} ${CMAKE_BINARY_DIR}/include-views/${name} PARENT_SCOPE)
endfunction()

function(cdl_target_defaults target view)
  target_compile_options(${target} PRIVATE ${CDL_WARNINGS})
  cdl_view_dir(dir ${view})
  target_include_directories(${target} PRIVATE ${dir})
endfunction()

# A layer: one static library of the given folders, compiled against its view and linking only
# the layers below it.
function(cdl_add_layer target)
  cmake_parse_arguments(ARG "" "VIEW" "DIRS;EXCLUDE;LINKS" ${ARGN})
  cdl_collect_sources(srcs ${ARG_DIRS} EXCLUDE ${ARG_EXCLUDE})
  add_library(${target} STATIC ${srcs})
  cdl_target_defaults(${target} ${ARG_VIEW})
  target_link_libraries(${target} PUBLIC ${ARG_LINKS})
endfunction()
