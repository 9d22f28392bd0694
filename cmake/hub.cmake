# hub_area(NAME SOURCES ... DEPS ...): one static library per area of core/,
# all gathered into the `hubcore` interface library.
function(hub_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(hubcore_${name} STATIC ${A_SOURCES})
  target_include_directories(hubcore_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(hubcore_${name} PUBLIC ${A_DEPS})
  target_compile_definitions(hubcore_${name} PUBLIC BOOST_ASIO_SEPARATE_COMPILATION
                                                    BOOST_BEAST_SEPARATE_COMPILATION
                                                    BOOST_ASIO_NO_DEPRECATED)
  set_property(GLOBAL APPEND PROPERTY HUB_AREAS hubcore_${name})
endfunction()

# hub_area_test(NAME SOURCES ... DEPS ...): the CTest executable of one area; its tests carry the
# area's name as label (ctest -L) so that a run can pick areas.
function(hub_area_test name)
  if(NOT HUB_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name}_test ${A_SOURCES})
  target_link_libraries(${name}_test PRIVATE ${A_DEPS} hub_testing GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120 LABELS ${name})
endfunction()
