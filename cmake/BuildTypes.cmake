# Warnings are errors only in the project's own builds (./dev and CI turn this on): a user's or
# packager's compiler may warn where ours does not, and that must not stop their build.
option(QUORVELIN_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
set(_werror "")
if(QUORVELIN_WARNINGS_AS_ERRORS)
  set(_werror -Werror)
endif()
add_compile_options(
  -Wall -Wextra -Wpedantic ${_werror}
  -Wshadow -Wcast-align -Wformat=2 -Wimplicit-fallthrough -Wmisleading-indentation
  -Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wuseless-cast
  "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Wold-style-cast;-Woverloaded-virtual;-Wsuggest-override>")

# Asan: AddressSanitizer + UndefinedBehaviorSanitizer; Tsan: ThreadSanitizer.
# Their debug information is line tables and inlined frames (-g1): every report's stack reads
# as with full debug information, while objects are half the size and compile in about four
# fifths of the time. 2 adds the locals a debugger shows.
set(QUORVELIN_SANITIZER_DEBUG_LEVEL 1 CACHE STRING "-g level of the Asan and Tsan builds (1 or 2)")
set(_san_common "-O1 -g${QUORVELIN_SANITIZER_DEBUG_LEVEL} -fno-omit-frame-pointer")
set(CMAKE_CXX_FLAGS_ASAN "${_san_common} -fsanitize=address,undefined -fno-sanitize-recover=all"
    CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_ASAN "${CMAKE_CXX_FLAGS_ASAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_ASAN "-fsanitize=address,undefined" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_TSAN "${_san_common} -fsanitize=thread" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_TSAN "${CMAKE_CXX_FLAGS_TSAN}" CACHE STRING "" FORCE)
set(CMAKE_EXE_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
set(CMAKE_SHARED_LINKER_FLAGS_TSAN "-fsanitize=thread" CACHE STRING "" FORCE)
# Each sanitizer program links the whole instrumented library; mold, where installed, does
# it in a fraction of GNU ld's time. Release keeps GNU ld for its section ordering (below).
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=mold" QUORVELIN_LINKER_MOLD)
if(QUORVELIN_LINKER_MOLD)
  add_link_options("$<$<CONFIG:Asan,Tsan>:-fuse-ld=mold>")
endif()

# Release builds optimise the library across its files at link time. One request passes
# through many small functions in several layers; seen together, they are inlined across
# files and what nothing reaches is dropped, so a call walks less code.
option(QUORVELIN_LTO "Link-time optimisation of Release builds" ON)
if(QUORVELIN_LTO)
  include(CheckIPOSupported)
  check_ipo_supported(RESULT _ipo_supported OUTPUT _ipo_error LANGUAGES C CXX)
  if(_ipo_supported)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION_RELEASE ON)
  else()
    message(STATUS "link-time optimisation is not available: ${_ipo_error}")
  endif()
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release
      CACHE STRING "Build type: Release, RelWithDebInfo, MinSizeRel, Debug, Asan, Tsan" FORCE)
endif()

# GCC 14's object-size analysis in optimised builds misfires inside libstdc++'s vector and tree
# code (memcmp bounds past PTRDIFF_MAX, copies "out of bounds", deletes "at an offset").
# The sanitizer and debug builds keep these warnings. A link-time optimised link runs the
# same analysis again, so it is told the same.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(_optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
  set(_misfiring -Wno-stringop-overread -Wno-stringop-overflow -Wno-free-nonheap-object
                 -Wno-array-bounds)
  add_compile_options("$<${_optimised}:${_misfiring}>")
  add_link_options("$<${_optimised}:${_misfiring}>")
endif()

# Release builds lay out together the code a request runs on every call: each function in its
# own section, and the linker puts those named in hot_code.ld (written by
# bench/hot_code_order.py from a profile) first in .text, side by side. A call then walks a
# few pages of the library's code rather than dozens spread over it, which counts where every
# system call empties the TLB. Linkers without the option (GNU ld before 2.43, lld, gold)
# link the usual layout.
option(QUORVELIN_HOT_CODE_ORDER "Place the request path's functions together in Release builds" ON)
set(QUORVELIN_HOT_CODE_FILE "${PROJECT_SOURCE_DIR}/cmake/hot_code.ld")
if(QUORVELIN_HOT_CODE_ORDER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:--section-ordering-file=${QUORVELIN_HOT_CODE_FILE}"
                    QUORVELIN_LINKER_ORDERS_SECTIONS)
  if(QUORVELIN_LINKER_ORDERS_SECTIONS)
    add_compile_options("$<$<CONFIG:Release>:-ffunction-sections>")
    # A link-time optimised link compiles again and must split its output the same way.
    add_link_options("$<$<CONFIG:Release>:-ffunction-sections>"
                     "$<$<CONFIG:Release>:LINKER:--section-ordering-file=${QUORVELIN_HOT_CODE_FILE}>")
  endif()
endif()
