# One library target per source folder, named after the folder. Sources are picked up
# by glob so that adding a file needs no edit here.
function(rob_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Tests of one area: tests/<area>/*_test.cpp become <area>_tests (label <area>);
# tests/<area>/*_concurrency_test.cpp become <area>_concurrency_tests (label
# <area>-concurrency), which the ThreadSanitizer run picks out. With
# ROB_CONCURRENCY_TESTS_ONLY only the latter are made (the ThreadSanitizer build),
# unless the area says THREADED: all of its tests run many threads of the server at
# once, and the ThreadSanitizer run takes them as well.
function(rob_tests area)
  cmake_parse_arguments(ARG "THREADED" "" "DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB conc CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_concurrency_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  set(plain ${all})
  if(conc)
    list(REMOVE_ITEM plain ${conc})
  endif()
  foreach(kind plain conc)
    if(kind STREQUAL "plain")
      set(exe ${area}_tests)
      set(labels ${area})
    else()
      set(exe ${area}_concurrency_tests)
      # One label, because the discovery script cannot carry a list: "-L <area>" and
      # "-L concurrency" both match it (ctest matches labels by regular expression).
      set(labels "${area}-concurrency")
    endif()
    if(ROB_CONCURRENCY_TESTS_ONLY AND kind STREQUAL "plain" AND NOT ARG_THREADED)
      continue()
    endif()
    if(${kind})
      add_executable(${exe} ${${kind}} ${support})
      target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
      target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
      gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${labels}" TIMEOUT 120)
    endif()
  endforeach()
endfunction()
