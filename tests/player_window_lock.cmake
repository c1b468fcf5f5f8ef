# Included by ctest after runner_tests' cases are discovered. The player-window cases each drive
# the real program, its spare window and mpv; run beside each other on a loaded machine they
# starve one another's windows (a main window that never shows its clip, a second window that
# never joins), so they take turns while the rest of the suite runs on.
set(cdl_runner_cases "${CMAKE_CURRENT_LIST_DIR}/runner_tests[1]_tests.cmake")
if(EXISTS "${cdl_runner_cases}")
  file(STRINGS "${cdl_runner_cases}" cdl_runner_lines REGEX "^add_test\\(")
  foreach(line IN LISTS cdl_runner_lines)
    if(line MATCHES "^add_test\\(\\[=\\[((ShellPlayerWindow|PlayerWindowProcessTest)\\.[A-Za-z0-9_]+)\\]=\\]")
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES RESOURCE_LOCK player_windows)
    endif()
    # Two programs that wait out each other's 30-second sync cycles, several times over.
    if(line MATCHES "^add_test\\(\\[=\\[((SpaceSyncTwoPrograms|SpaceSyncScreens)\\.[A-Za-z0-9_]+)\\]=\\]")
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES TIMEOUT 900)
    endif()
  endforeach()
endif()
