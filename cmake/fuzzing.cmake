# The fuzz build: clang with libFuzzer, AddressSanitizer (with leak detection) and
# UndefinedBehaviorSanitizer on every target, so a fault anywhere under the fuzzed readers is caught.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VELLUMARK_BUILD_FUZZERS needs clang: configure with CC=clang CXX=clang++")
endif()
add_compile_options(-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
