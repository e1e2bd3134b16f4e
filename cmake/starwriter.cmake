# SPDX-License-Identifier: GPL-2.0-or-later
# The build's helpers, one per pattern: a layer library, and a table compiled from assets/
# by a build-time tool.

# The intro layers stay freestanding, so that the same code can be built for a machine
# without a C++ runtime: no exceptions, no run-time type information. What they may still
# take from outside is checked by freestanding_test against this list (besides the
# project's own symbols): the two block moves the compiler emits for struct and array
# copies, and what a hardened build's stack protector calls (below).
set(STARWRITER_FREESTANDING_FLAGS -fno-exceptions -fno-rtti)
set(STARWRITER_FREESTANDING_ALLOWED memmove memset)
# A hardened build (Debian's hardening=+all, a distribution compiler's defaults) keeps its
# hardening in the layers too: they are where the frame buffers and tables are written, and
# the packaged program should be protected there like everywhere else. Of what those flags
# do, only the stack protector shows as a symbol: a function that finds its canary
# overwritten calls __stack_chk_fail (the canary itself is read from the thread pointer, no
# symbol). _FORTIFY_SOURCE=2 or 3 (the layers call no libc function it would replace),
# -fcf-protection and -fstack-clash-protection add no symbol at all (seen with nm on
# these libraries). So the toolchain's own check is allowed exactly when the compiler says
# the stack protector is on, and not otherwise: a call the code itself makes still fails.
include(CheckCXXSourceCompiles)
unset(STARWRITER_STACK_PROTECTOR CACHE)  # checked again at every configure: the flags may change
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#if !defined(__SSP__) && !defined(__SSP_STRONG__) && !defined(__SSP_ALL__) && !defined(__SSP_EXPLICIT__)
#error the stack protector is off
#endif
int main() { return 0; }
]] STARWRITER_STACK_PROTECTOR)
unset(CMAKE_REQUIRED_QUIET)
if(STARWRITER_STACK_PROTECTOR)
  list(APPEND STARWRITER_FREESTANDING_ALLOWED __stack_chk_fail)
endif()
if(STARWRITER_SANITIZE)
  # The sanitizers' run-time hooks, which instrumented code calls everywhere.
  list(APPEND STARWRITER_FREESTANDING_ALLOWED "__asan_*" "__ubsan_*")
endif()

# starwriter_library(NAME [FREESTANDING] SOURCES file... [PUBLIC lib...] [PRIVATE lib...])
# A static library with src/ on its include path and the project's warnings. FREESTANDING
# marks an intro layer: it is compiled without exceptions and RTTI and its undefined
# symbols are checked by freestanding_test.
function(starwriter_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FREESTANDING" "" "SOURCES;PUBLIC;PRIVATE")
  add_library(${name} STATIC ${arg_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${STARWRITER_WARNINGS})
  target_link_libraries(${name} PUBLIC ${arg_PUBLIC} PRIVATE ${arg_PRIVATE})
  if(arg_FREESTANDING)
    target_compile_options(${name} PRIVATE ${STARWRITER_FREESTANDING_FLAGS})
    set_property(GLOBAL APPEND PROPERTY STARWRITER_FREESTANDING_LIBRARIES ${name})
  endif()
endfunction()

# starwriter_asset(LIBRARY
#                  TOOL name TOOL_SOURCES file... [TOOL_INCLUDES dir...]
#                  INPUTS file... OUTPUT name.cpp COMMENT text)
# Builds the tool, runs it at build time as `tool INPUTS... -o generated/OUTPUT` and
# compiles what it writes into the freestanding table library LIBRARY. An input missing at
# configure time is still passed to the tool (which reports it with its own message) but
# not depended on, since the build tool would only say "missing and no known rule".
function(starwriter_asset library)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TOOL;OUTPUT;COMMENT"
                        "TOOL_SOURCES;TOOL_INCLUDES;INPUTS")
  add_executable(${arg_TOOL} ${arg_TOOL_SOURCES})
  target_include_directories(${arg_TOOL} PRIVATE ${PROJECT_SOURCE_DIR}/tools/common ${PROJECT_SOURCE_DIR}/src
                                                 ${arg_TOOL_INCLUDES})
  target_compile_options(${arg_TOOL} PRIVATE ${STARWRITER_WARNINGS})

  set(generated ${STARWRITER_GEN_DIR}/${arg_OUTPUT})
  set(depends ${arg_TOOL})
  foreach(input IN LISTS arg_INPUTS)
    if(EXISTS ${input})
      list(APPEND depends ${input})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${generated}
    COMMAND ${arg_TOOL} ${arg_INPUTS} -o ${generated}
    DEPENDS ${depends}
    COMMENT ${arg_COMMENT}
    VERBATIM)

  starwriter_library(${library} FREESTANDING SOURCES ${generated})
endfunction()
