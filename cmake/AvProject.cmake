# av_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l])
# One GoogleTest executable; every test case becomes a CTest test of its own and so
# runs in a fresh process.
function(av_add_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# av_add_benchmark(NAME SOURCES ... LIBS ...): built when Google Benchmark is present,
# never run as a test.
function(av_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET benchmark::benchmark)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  endif()
endfunction()

# av_add_subdirectories([FIRST dir...]): adds every subfolder of the current folder that has
# a CMakeLists.txt, in name order, the FIRST ones before the rest. A module joins the build
# once it has a CMakeLists.txt of its own.
macro(av_add_subdirectories)
  cmake_parse_arguments(_AVSD "" "" "FIRST" ${ARGN})
  file(GLOB _avsd_dirs LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _avsd_dirs)
  foreach(_avsd_first ${_AVSD_FIRST})
    list(REMOVE_ITEM _avsd_dirs ${_avsd_first})
  endforeach()
  foreach(_avsd_d ${_AVSD_FIRST} ${_avsd_dirs})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_avsd_d} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_avsd_d}/CMakeLists.txt)
      add_subdirectory(${_avsd_d})
    endif()
  endforeach()
endmacro()
