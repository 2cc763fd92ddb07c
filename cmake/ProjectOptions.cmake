# Warning and sanitizer settings shared by every target of the project.
option(HCX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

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
