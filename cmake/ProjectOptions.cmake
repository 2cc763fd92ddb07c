# Warning and sanitizer settings shared by every target of the project.
option(HCX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

option(HCX_FUZZ "Build the fuzz targets: clang with libFuzzer and AddressSanitizer" OFF)

if(HCX_FUZZ)
  # The drivers and platform modules are shared libraries: they share the
  # one ASan runtime of the fuzz target's process (found through the rpath).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so
                  OUTPUT_VARIABLE HCX_ASAN_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  get_filename_component(HCX_ASAN_RUNTIME_DIR ${HCX_ASAN_RUNTIME} DIRECTORY)
  # libFuzzer's own library, linked after the ASan runtime (clang 14 puts it
  # first for -fsanitize=fuzzer, which ASan refuses).
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.fuzzer-x86_64.a
                  OUTPUT_VARIABLE HCX_FUZZER_RUNTIME OUTPUT_STRIP_TRAILING_WHITESPACE)
  # CONTAINING_RECORD on the kernel's objects is conditionally supported; clang warns of it.
  add_compile_options(-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer -Wno-invalid-offsetof)
  add_link_options(-fsanitize=address -shared-libasan -Wl,-rpath,${HCX_ASAN_RUNTIME_DIR})
  add_custom_target(fuzz_targets)
endif()

if(HCX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# hcx_project_target(<target>): the project's own code builds warning-free.
# Pool tags are four-character literals such as 'Ddk ', so multi-character
# constants are allowed.
function(hcx_project_target target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-multichar)
endfunction()

# hcx_add_test(<name> SOURCES ... LIBS ...): one GoogleTest executable registered with CTest.
function(hcx_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  hcx_project_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()

# hcx_add_benchmark(<name> SOURCES ... LIBS ...): one Google Benchmark executable (not a test).
function(hcx_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  hcx_project_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# hcx_add_fuzz_target(<name> SOURCES ... LIBS ...): one libFuzzer target (fuzz
# preset only), built by the fuzz_targets target together with the driver.
function(hcx_add_fuzz_target name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  hcx_project_target(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${HCX_FUZZER_RUNTIME} Threads::Threads)
  add_dependencies(fuzz_targets ${name} hcx824)
endfunction()
