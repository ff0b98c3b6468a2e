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
  # Test sources are compiled a few to a unit: each one parses GoogleTest and
  # the JSON library once instead of once per file, which is most of a
  # test file's compile time. Test code needs no more than -O1 -g1.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${name} PRIVATE -O1 -g1)
  # A cross build lists a program's cases when ctest runs (under the
  # emulator), so building needs no emulator.
  if(CMAKE_CROSSCOMPILING)
    set(discovery PRE_TEST)
  else()
    set(discovery POST_BUILD)
  endif()
  # Each case is labelled with its program (`ctest -L db_mondb_test`).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 DISCOVERY_MODE ${discovery}
                       PROPERTIES TIMEOUT 300 LABELS ${name})
endfunction()
