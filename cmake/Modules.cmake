# Unity builds (./dev turns them on for its sanitizer and fuzz builds): sources compiled in
# batches parse the shared headers and instantiate the shared templates once per batch
# instead of once per file, which is most of a cold build's time. Helpers with internal
# linkage therefore need names unique within their target. A source that must stay on its
# own (its own target pragmas, a macro set before a library header) sets
# SKIP_UNITY_BUILD_INCLUSION.
option(QUORVELIN_UNITY_BUILD "Compile each module and test program in batches of sources" OFF)
set(QUORVELIN_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a unity build")
# Test programs take larger batches: each batch emits its own copy of every inline function
# and template it uses, the test frameworks' above all, and a test batch of 16 compiles in
# about 80% of the time of two of 8.
set(QUORVELIN_UNITY_TEST_BATCH_SIZE 16 CACHE STRING "Sources per batch of a test program")
function(quorvelin_unity target)
  if(QUORVELIN_UNITY_BUILD)
    get_target_property(_type ${target} TYPE)
    set(_batch ${QUORVELIN_UNITY_BATCH_SIZE})
    if(_type STREQUAL "EXECUTABLE")
      set(_batch ${QUORVELIN_UNITY_TEST_BATCH_SIZE})
    endif()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${_batch})
    # GCC takes the sources a batch includes for headers, and then reports every coroutine
    # frame or class that holds a type of the anonymous namespace; the builds without
    # batches still check real headers for that.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# One static library per top-level module: <module>/include and <module>/src.
# Sources are globbed so that a new file needs no edit here; EXCLUDE names folders under src/
# that another library of the module builds.
function(quorvelin_module name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  foreach(_excluded IN LISTS ARG_EXCLUDE)
    list(FILTER _srcs EXCLUDE REGEX "/src/${_excluded}/")
  endforeach()
  if(_srcs)
    add_library(quorvelin_${name} STATIC ${_srcs})
    target_include_directories(quorvelin_${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                               PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(quorvelin_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    # Calls into OpenSSL and the C library go through the GOT directly: no PLT stub to
    # jump through, nor its cache line to fetch, on every call a request makes.
    target_compile_options(quorvelin_${name} PRIVATE "$<$<CONFIG:Release>:-fno-plt>")
    quorvelin_unity(quorvelin_${name})
  else()
    # Header-only so far.
    add_library(quorvelin_${name} INTERFACE)
    target_include_directories(quorvelin_${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(quorvelin_${name} INTERFACE ${ARG_DEPS})
  endif()
  add_library(quorvelin::${name} ALIAS quorvelin_${name})
endfunction()

# One test program per module from tests/<module>/*_test.cpp; each test case is a ctest test.
# LABELS: ctest labels (for example "tsan" for tests that also run under ThreadSanitizer).
# MODULE: the module under test when it is not `name` (a second program for one module).
function(quorvelin_tests name)
  if(NOT QUORVELIN_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "MODULE" "DEPS;LABELS" ${ARGN})
  if(NOT ARG_MODULE)
    set(ARG_MODULE ${name})
  endif()
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cpp")
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name}_tests ${_srcs})
  quorvelin_unity(${name}_tests)
  target_include_directories(${name}_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests")
  target_link_libraries(${name}_tests PRIVATE quorvelin::${ARG_MODULE} ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
                             QUORVELIN_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  if("tsan" IN_LIST ARG_LABELS)
    add_dependencies(tsan_tests ${name}_tests)
  endif()
  # The label list reaches the generated test file only with its separators escaped.
  string(REPLACE ";" "\\;" _labels "unit;${name};${ARG_LABELS}")
  gtest_discover_tests(${name}_tests DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${_labels}")
endfunction()
