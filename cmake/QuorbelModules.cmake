# Helpers that keep the per-folder CMakeLists.txt files to a few lines.

# Adds every folder below ROOT that has a CMakeLists.txt (without nesting add_subdirectory).
function(quorbel_add_folders root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt")
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir "${list_file}" DIRECTORY)
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${dir}")
    add_subdirectory("${dir}" "${CMAKE_BINARY_DIR}/${rel}")
  endforeach()
endfunction()

# quorbel_header_root(<var> <name> [<subfolder>]): a folder of the build tree in which the headers of
# the calling source folder (or of its <subfolder>), and only those, stand under the path that names
# them: src/bus/event_bus.h as "bus/event_bus.h", tests/support/loopback.h as "support/loopback.h",
# sim/common/request_log.h as "sim/common/request_log.h". Each header is a link to its source, so
# edits take effect at once. Its path goes into <var>.
function(quorbel_header_root var name)
  file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REGEX REPLACE "^(src|tests|bench)/" "" named "${folder}")
  set(root "${CMAKE_BINARY_DIR}/include/${name}")
  set(source "${CMAKE_CURRENT_SOURCE_DIR}")
  if(ARGC GREATER 2)
    set(root "${root}-${ARGV2}")
    set(named "${named}/${ARGV2}")
    set(source "${source}/${ARGV2}")
  endif()
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}/${named}")
  file(GLOB headers CONFIGURE_DEPENDS "${source}/*.h")
  foreach(header IN LISTS headers)
    get_filename_component(file_name "${header}" NAME)
    file(CREATE_LINK "${header}" "${root}/${named}/${file_name}" SYMBOLIC)
  endforeach()
  set(${var} "${root}" PARENT_SCOPE)
endfunction()

# quorbel_library(NAME SOURCES a.cpp ... DEPS lib ... PRIVATE_DEPS lib ... [PRIVATE_FOLDER sub])
# One static library per source folder. It publishes the headers of its folder only (see
# quorbel_header_root), so code can include the headers of the targets it links and no others.
# The headers of a PRIVATE_FOLDER below it are seen by the library's own sources alone, so they
# may include what its published headers keep out (a transport library's headers).
function(quorbel_library name)
  cmake_parse_arguments(ARG "" "PRIVATE_FOLDER" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  # One translation unit per library, for the same reason as the test programs: the headers every
  # file of a folder includes cost more than the files themselves (helpers in the anonymous
  # namespaces of one folder's files therefore need names of their own).
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${QUORBEL_UNITY_LIBRARIES}
                                           UNITY_BUILD_BATCH_SIZE 0)
  # GCC takes a source file included into the unity file for a header, and a class defined there
  # with a member of an anonymous-namespace type (a library's own connection types) for a class
  # that other files might see differently; no other file sees the source.
  if(QUORBEL_UNITY_LIBRARIES)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  quorbel_header_root(root ${name})
  target_include_directories(${name} PUBLIC "${root}")
  if(ARG_PRIVATE_FOLDER)
    quorbel_header_root(private ${name} ${ARG_PRIVATE_FOLDER})
    target_include_directories(${name} PRIVATE "${private}")
  endif()
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quorbel_program(NAME SOURCES a.cpp ... DEPS lib ...): an executable of a source folder, which sees
# its own folder's headers and those of what it links.
function(quorbel_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  quorbel_header_root(root ${name})
  target_include_directories(${name} PRIVATE "${root}")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# quorbel_test(NAME SOURCES a_test.cpp ... DEPS lib ... [LABELS unit|integration])
# One GoogleTest program per test folder; each case becomes a CTest test.
function(quorbel_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  # One translation unit per test program: with the sanitizers, what every test file instantiates
  # from GoogleTest, the JSON library and the standard library costs more than the tests' own code,
  # and compiled once per file it took half of a clean build (helpers in the anonymous namespaces
  # of one folder's test files therefore need names of their own).
  set_target_properties(${name} PROPERTIES UNITY_BUILD ${QUORBEL_UNITY_TESTS} UNITY_BUILD_BATCH_SIZE 0)
  # Test helpers of other test folders are named from tests/ ("integration/persistence/…").
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS "${ARG_LABELS}"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}")
endfunction()

# quorbel_bench(NAME SOURCES a_bench.cpp ... DEPS lib ... [RUNS program ...])
# A benchmark program, in a tree with benchmarks (release), with the programs it starts built
# first. Every tree with tests runs it in its short mode (--short), which fails when it measured
# nothing: a tree without benchmarks (the sanitized dev tree) runs the release tree's program, which
# the test release_programs_build makes.
function(quorbel_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;RUNS" ${ARGN})
  if(QUORBEL_BENCH)
    add_executable(${name} ${ARG_SOURCES})
    target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/bench")
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
    if(ARG_RUNS)
      add_dependencies(${name} ${ARG_RUNS})
    endif()
    set_property(GLOBAL APPEND PROPERTY QUORBEL_BENCHMARKS ${name})
    set(program ${name})
  else()
    file(RELATIVE_PATH folder "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
    set(program "${QUORBEL_RELEASE_TREE}/${folder}/${name}")
  endif()
  if(NOT QUORBEL_TESTS)
    return()
  endif()
  # 77: it cannot run here (no database, no loopback address), which outside CI is a skip.
  add_test(NAME ${name}_short COMMAND ${program} --short)
  set_tests_properties(${name}_short PROPERTIES LABELS benchmark SKIP_RETURN_CODE 77)
  if(NOT QUORBEL_BENCH)
    set_tests_properties(${name}_short PROPERTIES FIXTURES_REQUIRED release_programs)
  endif()
endfunction()

# quorbel_bench_library(NAME SOURCES a.cpp ... DEPS lib ... PRIVATE_DEPS lib ...): what several
# benchmark programs of a folder share, in a tree with benchmarks.
function(quorbel_bench_library name)
  if(NOT QUORBEL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC "${CMAKE_SOURCE_DIR}/bench")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
endfunction()

# quorbel_fuzz(NAME SOURCES a_fuzz.cpp ... DEPS lib ...): only with QUORBEL_FUZZ (clang).
function(quorbel_fuzz name)
  if(NOT QUORBEL_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()
