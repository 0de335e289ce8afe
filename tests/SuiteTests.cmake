# Run by CTest before testing: lists the suites of one test program and registers one test per
# suite. Each test program starts once per suite rather than once per test, which matters when every
# start pays for the sanitizers' set-up. Expects AISLEWING_TEST_PROGRAM and AISLEWING_TEST_NAME.
if(NOT EXISTS "${AISLEWING_TEST_PROGRAM}")
  # Registered so that a missing program fails the run instead of silently testing less.
  add_test("${AISLEWING_TEST_NAME}_NOT_BUILT" "${AISLEWING_TEST_PROGRAM}")
  return()
endif()
execute_process(
  COMMAND "${AISLEWING_TEST_PROGRAM}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE result
  TIMEOUT 60)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${AISLEWING_TEST_NAME} couldn't list its tests (${result}):\n${listing}${errors}")
endif()
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # Suite lines are unindented and end in "." (typed suites add a comment); test lines are indented.
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( |$)")
    list(APPEND suites "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${AISLEWING_TEST_NAME} lists no tests:\n${listing}")
endif()
# The suites that take longest, with about the seconds each takes on two cores with the others
# running beside it. CTest starts the costliest first; without these, on a fresh build folder it
# starts suites in the order listed, and one of these started last would run alone long after the
# rest were done. After a run, CTest orders by the times it measured (Testing/Temporary).
set(costs
  WaitingWork=42 TimeZoneBoundaries=31 WaitingWorkModel=28 ServerWireTest=19 PoiEndToEnd=15
  SeatSlots=13 BodyBudget=13 WaitingRoutesEndToEnd=13 PackageInstaller=9
  HttpServer/WebSocketsOfOneHost=8 ShedChoice=8 GuideEndToEnd=7 DestinationEndToEnd=6 Wikitext=6)
foreach(suite IN LISTS suites)
  add_test("${suite}" "${AISLEWING_TEST_PROGRAM}" "--gtest_filter=${suite}.*")
  foreach(cost IN LISTS costs)
    if(cost MATCHES "^${suite}=([0-9]+)$")
      set_tests_properties("${suite}" PROPERTIES COST ${CMAKE_MATCH_1})
    endif()
  endforeach()
endforeach()
