# hub_area(NAME SOURCES ... DEPS ... [PUBLIC_INCLUDES ...]): one library per area of core/,
# all gathered into the `hubcore` interface library.
#
# With HUB_SHARED_CORE (the Debug trees) an area is compiled once and linked twice: a shared
# library for the tests and benchmarks, so that some forty executables do not each carry a copy
# of the core and its sanitizer data, and a thin static archive for the programs that are packed
# into bundles (HUB_STATIC_CORE on the target), which must run from an installation.
# `hubcore_<area>` picks one of the two by the linking program.
function(hub_area name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_INCLUDES" ${ARGN})
  if(NOT HUB_SHARED_CORE)
    add_library(hubcore_${name} STATIC ${A_SOURCES})
    hub_area_usage(hubcore_${name} PUBLIC "${A_DEPS}" "${A_PUBLIC_INCLUDES}")
    set_property(GLOBAL APPEND PROPERTY HUB_AREAS hubcore_${name})
    return()
  endif()
  add_library(hubcore_${name}_objects OBJECT ${A_SOURCES})
  set_target_properties(hubcore_${name}_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  hub_area_usage(hubcore_${name}_objects PRIVATE "${A_DEPS}" "${A_PUBLIC_INCLUDES}")
  foreach(kind IN ITEMS shared static)
    string(TOUPPER ${kind} type)
    add_library(hubcore_${name}_${kind} ${type} $<TARGET_OBJECTS:hubcore_${name}_objects>)
    set_target_properties(hubcore_${name}_${kind} PROPERTIES OUTPUT_NAME hubcore_${name})
    hub_area_usage(hubcore_${name}_${kind} PUBLIC "${A_DEPS}" "${A_PUBLIC_INCLUDES}")
  endforeach()
  add_library(hubcore_${name} INTERFACE)
  target_link_libraries(
    hubcore_${name}
    INTERFACE "$<IF:$<BOOL:$<TARGET_PROPERTY:HUB_STATIC_CORE>>,hubcore_${name}_static,hubcore_${name}_shared>")
  set_property(GLOBAL APPEND PROPERTY HUB_AREAS hubcore_${name})
endfunction()

# What an area's code and its users compile and link with.
function(hub_area_usage target scope deps includes)
  target_include_directories(${target} ${scope} ${PROJECT_SOURCE_DIR} ${includes})
  target_link_libraries(${target} ${scope} ${deps})
  target_compile_definitions(${target} ${scope} BOOST_ASIO_SEPARATE_COMPILATION
                                                BOOST_BEAST_SEPARATE_COMPILATION
                                                BOOST_ASIO_NO_DEPRECATED)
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
