# kiv_core_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...] [TESTS ...] [TEST_DEPS ...])
# Declares the static library kiv_<name> with its public include/ directory,
# linked to DEPS publicly (what its headers include) and to PRIVATE_DEPS
# privately (what only its sources use, kept out of its callers' compiles), and,
# when tests are enabled, the GoogleTest binary kiv_<name>_tests registered with ctest,
# which also sees the helpers every library's tests share (core/common/testing).
if(KIV_BUILD_TESTS)
  add_library(kiv_testing INTERFACE)
  target_include_directories(kiv_testing INTERFACE ${CMAKE_CURRENT_LIST_DIR}/../core/common/testing)
  target_link_libraries(kiv_testing INTERFACE GTest::gtest)
endif()

function(kiv_core_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(kiv_${name} STATIC ${ARG_SOURCES})
  target_include_directories(kiv_${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(kiv_${name} PUBLIC kiv_options ${ARG_DEPS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(kiv_${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
  if(KIV_BUILD_TESTS AND ARG_TESTS)
    add_executable(kiv_${name}_tests ${ARG_TESTS})
    target_link_libraries(kiv_${name}_tests PRIVATE kiv_${name} GTest::gtest_main kiv_testing ${ARG_TEST_DEPS})
    gtest_discover_tests(kiv_${name}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
