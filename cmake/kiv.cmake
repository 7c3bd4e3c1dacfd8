# Folder helpers: every folder is one static library made of its *.cpp files
# (tests and fuzz targets excluded) and one test program made of its *_test.cpp.

function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_fuzz|_main)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# Test suites are labelled by the suffix of their name:
#   FooIntegration, FooSlow, FooGui (run under xvfb), FooE2e; everything else is unit.
function(kiv_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    KIV_TESTDATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata"
    KIV_BUILD_DIR="${CMAKE_BINARY_DIR}"
    KIV_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  set(other "*Integration.*:*Slow.*:*Gui.*:*E2e.*")
  gtest_discover_tests(${name} TEST_FILTER "-${other}" PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name} TEST_FILTER "*Integration.*" PROPERTIES LABELS integration DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name} TEST_FILTER "*Slow.*" PROPERTIES LABELS slow DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name} TEST_FILTER "*Gui.*" PROPERTIES LABELS gui DISCOVERY_TIMEOUT 60)
  gtest_discover_tests(${name} TEST_FILTER "*E2e.*" PROPERTIES LABELS e2e DISCOVERY_TIMEOUT 60)
endfunction()

# Fuzz targets: each <name>_fuzz.cpp of a folder defines LLVMFuzzerTestOneInput,
# its seeds are the files in <folder>/testdata/fuzz/<name>/.
# With KIV_FUZZ (clang) every target is a libFuzzer program with ASan and UBSan
# and the libraries are built with coverage for it (scripts/fuzz runs them).
# Otherwise each is linked with testing/fuzz_driver_main.cpp and registered as
# a ctest labelled fuzz: the seeds, then a fixed, seeded number of mutations.
option(KIV_FUZZ "Build the fuzz targets with libFuzzer (clang only)" OFF)
if(KIV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "KIV_FUZZ needs clang: CC=clang CXX=clang++")
  endif()
  # The gcc build is the one that holds warnings as errors; clang's own
  # warnings do not stop a fuzzing build.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined -Wno-error)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NOT TARGET kiv_fuzz)
  add_custom_target(kiv_fuzz)
endif()

# kiv_fuzz_targets(<folder library> [DEPS <more libraries>...])
function(kiv_fuzz_targets library)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(src ${srcs})
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE ${library} ${ARG_DEPS})
    add_dependencies(kiv_fuzz ${name})
    if(KIV_FUZZ)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
      target_link_libraries(${name} PRIVATE kiv_fuzz_driver)
      add_test(NAME ${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${name})
      set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 60)
    endif()
  endforeach()
endfunction()

# kiv_fake_library(<target> <file name> <source> [DEFINITIONS ...] [DEPS ...]
#                  [OUTPUT_DIRECTORY dir])
# A fake of one of the maker's libraries, built as the file the installer
# loads, alone in a folder of its own (${CMAKE_CURRENT_BINARY_DIR}/<target>,
# or the one given, for libraries that load each other from beside
# themselves), exporting only what its interface header declares. DEPS are
# linked in whole and stay hidden (kiv_fake_parts).
function(kiv_fake_library target file source)
  cmake_parse_arguments(ARG "" "OUTPUT_DIRECTORY" "DEFINITIONS;DEPS" ${ARGN})
  if(NOT ARG_OUTPUT_DIRECTORY)
    set(ARG_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${target})
  endif()
  get_filename_component(stem ${file} NAME_WE)
  get_filename_component(suffix ${file} EXT)
  add_library(${target} SHARED ${source})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE fake_support ${ARG_DEPS})
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  # Hidden symbols, none of them unique: dlclose really unloads the library.
  # (clang makes no unique symbols and has no such flag.)
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  target_link_options(${target} PRIVATE -Wl,--exclude-libs,ALL)
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${stem} SUFFIX ${suffix}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIRECTORY})
endfunction()

# kiv_fake_parts(<target> [DEPS ...]): the folder's sources (kiv_library) as
# the inside of one fake library, built with the same hidden symbols.
function(kiv_fake_parts target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  kiv_library(${target} DEPS fake_support ${ARG_DEPS})
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>)
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()
