# Embeds a directory's files into a generated C++ source that defines
# quorbel::httpapiv1::FrontendFiles() (services/httpapiv1/frontend_files.h).
#
#   quorbel_embed_directory(<output.cpp> SOURCE_DIR <dir> FALLBACK_DIR <dir>)
#
# SOURCE_DIR is embedded when it exists, else FALLBACK_DIR. The source is regenerated when a file
# of either changes, and the build reconfigures when SOURCE_DIR appears or loses or gains files.
# Run as a script (cmake -DEMBED_DIR=... -DEMBED_OUTPUT=... -P QuorbelEmbed.cmake) it writes the
# source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files RELATIVE "${EMBED_DIR}" "${EMBED_DIR}/*")
  list(SORT files)
  set(arrays "")
  set(entries "")
  set(index 0)
  foreach(name IN LISTS files)
    file(READ "${EMBED_DIR}/${name}" hex HEX)
    string(LENGTH "${hex}" hexLength)
    math(EXPR size "${hexLength} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    # A trailing zero keeps empty files valid arrays; it is not part of the content.
    string(APPEND arrays "const unsigned char file${index}[] = {${bytes}0};\n")
    string(REPLACE "\\" "\\\\" literal "${name}")
    string(REPLACE "\"" "\\\"" literal "${literal}")
    string(APPEND entries "    {\"${literal}\", {reinterpret_cast<const char*>(file${index}), ${size}}},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "nothing to embed in ${EMBED_DIR}")
  endif()
  file(WRITE "${EMBED_OUTPUT}.tmp"
"// Generated from ${EMBED_DIR} by cmake/QuorbelEmbed.cmake; do not edit.
#include \"services/httpapiv1/frontend_files.h\"

namespace quorbel::httpapiv1 {
namespace {

${arrays}
const platform::httpserver::EmbeddedFile files[] = {
${entries}};

}  // namespace

std::span<const platform::httpserver::EmbeddedFile> FrontendFiles() { return files; }

}  // namespace quorbel::httpapiv1
")
  file(COPY_FILE "${EMBED_OUTPUT}.tmp" "${EMBED_OUTPUT}" ONLY_IF_DIFFERENT)
  file(REMOVE "${EMBED_OUTPUT}.tmp")
  return()
endif()

set(QUORBEL_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_FILE}")

function(quorbel_embed_directory output)
  cmake_parse_arguments(ARG "" "SOURCE_DIR;FALLBACK_DIR" "" ${ARGN})
  file(GLOB_RECURSE built CONFIGURE_DEPENDS "${ARG_SOURCE_DIR}/*")
  if(built)
    set(dir "${ARG_SOURCE_DIR}")
    set(inputs ${built})
  else()
    set(dir "${ARG_FALLBACK_DIR}")
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${ARG_FALLBACK_DIR}/*")
  endif()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DEMBED_DIR=${dir}" "-DEMBED_OUTPUT=${output}" -P "${QUORBEL_EMBED_SCRIPT}"
    DEPENDS ${inputs} "${QUORBEL_EMBED_SCRIPT}"
    COMMENT "Embedding ${dir}"
    VERBATIM)
endfunction()
