# Included by ctest after every test program's cases are discovered. ctest starts the costliest
# tests first, by the times of the last run in this build tree; a fresh tree (CI's) has none and
# would start them in the order of the programs, the long running-program cases last, so a run on
# few cores ended on a tail of them. These are a suite's usual seconds on a loaded machine; the
# player-window suites take turns (player_window_lock.cmake), so they go first as one long chain.
set(cdl_suite_costs
  PlayerWindowProcessTest=400 ShellPlayerWindow=400
  WebPlaybackRunningProgram=160 GridRunningProgram=145 LanguageRunningProgram=125
  FrameCoverRunningProgram=110 DetailRunningProgram=105 HomeRunningProgram=100
  SourcesRunningProgram=85 ShellBackRunningProgram=70 VlcVideoViewScreen=70 MpvBackendTest=55
  WebPlaybackBrowserTest=50 LibVlcBackendTest=50 PlayerPageOnScreen=50 PlayerAlignmentOnScreen=50
  PlayerMenuOnScreen=40 MediaDetailScreenshots=35 AccessibilityRunningProgram=35
  MetadataRestart=35 PictureInPictureOnScreen=35 AssistantPlaybackOnScreen=35
  PlayerPictureRunningProgram=30 SkipPromptRunningProgram=30 PlayerOnEnginesTest=20
  MetadataArtworkTest=20 MediaProbe=20 MediaSnapshot=20 RecognisedSubtitlesRunningProgram=140
  SpaceSyncRunningProgram=60 AskRunningProgram=90 VoiceRunningProgram=35
  ConnectorSourcesRunningProgram=60
  SpaceSyncScreens=600)
foreach(cdl_entry IN LISTS cdl_suite_costs)
  string(REPLACE "=" ";" cdl_pair "${cdl_entry}")
  list(GET cdl_pair 0 cdl_suite)
  list(GET cdl_pair 1 cdl_suite_cost_${cdl_suite})
endforeach()
file(GLOB cdl_case_lists "${CMAKE_CURRENT_LIST_DIR}/*_tests.cmake")
foreach(cdl_case_list IN LISTS cdl_case_lists)
  file(STRINGS "${cdl_case_list}" cdl_case_lines REGEX "^add_test\\(")
  foreach(cdl_line IN LISTS cdl_case_lines)
    if(NOT cdl_line MATCHES "^add_test\\(\\[=\\[(([A-Za-z0-9_]+)\\.[A-Za-z0-9_/]+)\\]=\\]")
      continue()
    endif()
    if(DEFINED cdl_suite_cost_${CMAKE_MATCH_2})
      set_tests_properties("${CMAKE_MATCH_1}" PROPERTIES COST "${cdl_suite_cost_${CMAKE_MATCH_2}}")
    endif()
  endforeach()
endforeach()
