# waryfox_add_test(<name> SOURCES <files...> LIBS <libs...>)
# Builds bin/<name> against GoogleTest/GMock and registers its cases with CTest.
function(waryfox_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    WARYFOX_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    WARYFOX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
