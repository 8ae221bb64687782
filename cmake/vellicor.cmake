# vellicor_package(name DEPS ... [TEST_DEPS ...] [TEST_TIMEOUT s]): the
# package in the current folder. Every *.cpp that is not a *_test.cpp goes
# into the static library vellicor_<name>; every *_test.cpp into the test
# binary <name>_test. New files are picked up at the next configure.
function(vellicor_package name)
  cmake_parse_arguments(ARG "" "TEST_TIMEOUT" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src ${all_sources})
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(vellicor_${name} STATIC ${lib_sources})
    target_link_libraries(vellicor_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(vellicor_${name} INTERFACE)
    target_link_libraries(vellicor_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources)
    vellicor_test(${name}_test SOURCES ${test_sources} DEPS vellicor_${name} ${ARG_TEST_DEPS}
      TIMEOUT ${ARG_TEST_TIMEOUT})
  endif()
endfunction()

# vellicor_library(name SOURCES ... DEPS ...): one package, one static library
# named vellicor_<name>.
function(vellicor_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vellicor_${name} STATIC ${ARG_SOURCES})
  target_link_libraries(vellicor_${name} PUBLIC ${ARG_DEPS})
endfunction()

# vellicor_test(name SOURCES ... DEPS ...): one GoogleTest binary; each TEST
# becomes its own CTest entry so `ctest -j` spreads them over the cores.
# Every test process runs with HOME, XDG_CONFIG_HOME and VELLICOR_DB under a
# fresh temporary folder (internal/testutil/test_main.cpp).
function(vellicor_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Test sources build for a fraction of the time at -O1 with line tables
  # only; what they test is the libraries, built as configured.
  target_compile_options(${name} PRIVATE -O1 -g1)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vellicor_testutil_main vellicor_testutil GTest::gtest GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 30
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
    TEST_PREFIX "${name}.")
endfunction()

# vellicor_bench(name SOURCES ... DEPS ...): one Google Benchmark binary.
function(vellicor_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  set_property(GLOBAL APPEND PROPERTY VELLICOR_BENCHES ${name})
endfunction()

# vellicor_test_uses_daemon(target): the test (or any target) starts the
# built daemons. It gets VELLICOR_DAEMON_BIN (the release `vellicor`) and
# VELLICOR_TEST_DAEMON_BIN (`vellicor-test`, pointed at loopback fakes by its
# environment) as compile definitions, and builds after them. Wired at the
# end of the top-level CMakeLists, once the daemon's targets exist.
function(vellicor_test_uses_daemon target)
  set_property(GLOBAL APPEND PROPERTY VELLICOR_DAEMON_USERS ${target})
endfunction()

function(vellicor_wire_daemon_users)
  get_property(users GLOBAL PROPERTY VELLICOR_DAEMON_USERS)
  foreach(target ${users})
    target_compile_definitions(${target} PRIVATE
      VELLICOR_DAEMON_BIN="$<TARGET_FILE:vellicor>"
      VELLICOR_TEST_DAEMON_BIN="$<TARGET_FILE:vellicor-test>")
    add_dependencies(${target} vellicor vellicor-test)
  endforeach()
endfunction()
