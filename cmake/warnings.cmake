# Warnings are on for our own targets and treated as errors, so the build stays clean.
add_library(vellumark_warnings INTERFACE)
target_compile_options(vellumark_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wconversion -Wsign-conversion -Wnull-dereference -Wformat=2
  -Wimplicit-fallthrough -Werror)

# vellumark_module(<name> SOURCES ... DEPS ...): one static library per src/<name>.
function(vellumark_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(vellumark_${name} STATIC ${ARG_SOURCES})
  add_library(vellumark::${name} ALIAS vellumark_${name})
  target_include_directories(vellumark_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vellumark_${name} PUBLIC ${ARG_DEPS} PRIVATE vellumark_warnings ${ARG_PRIVATE_DEPS})
endfunction()

# vellumark_test(<module> SOURCES ... DEPS ...): the module's GoogleTest binary, registered with ctest.
function(vellumark_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name}_test ${ARG_SOURCES})
  target_link_libraries(${name}_test PRIVATE vellumark_warnings ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
