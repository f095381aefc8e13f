# Embeds a directory's files into a generated C++ source that defines
# quorbel::httpapiv1::FrontendFiles() (services/httpapiv1/frontend_files.h).
#
#   quorbel_embed_directory(<output.cpp> SOURCE_DIR <dir> FALLBACK_DIR <dir>)
#
# SOURCE_DIR is embedded when it exists, else FALLBACK_DIR. The assembler copies each file into the
# object with .incbin, so the cost does not grow with the bytes (a bundle of megabytes embeds in
# as little time as a page). The object is rebuilt when a file changes, and the build reconfigures
# when SOURCE_DIR appears or loses or gains files. Run as a script (cmake -DEMBED_DIR=...
# -DEMBED_OUTPUT=... -P QuorbelEmbed.cmake) it writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB_RECURSE files RELATIVE "${EMBED_DIR}" "${EMBED_DIR}/*")
  list(SORT files)
  set(blobs "")
  set(symbols "")
  set(entries "")
  set(index 0)
  foreach(name IN LISTS files)
    # The assembler reads the path as a quoted string.
    string(REPLACE "\\" "\\\\" assembler_path "${EMBED_DIR}/${name}")
    string(REPLACE "\"" "\\\"" assembler_path "${assembler_path}")
    # A zero after each file keeps an empty one a valid symbol; it is not part of the content.
    string(APPEND blobs
      "quorbel_embedded_${index}:\n"
      "  .incbin \"${assembler_path}\"\n"
      "quorbel_embedded_${index}_end:\n"
      "  .byte 0\n")
    string(APPEND symbols
      "extern \"C\" const char quorbel_embedded_${index}[];\n"
      "extern \"C\" const char quorbel_embedded_${index}_end[];\n")
    string(REPLACE "\\" "\\\\" literal "${name}")
    string(REPLACE "\"" "\\\"" literal "${literal}")
    string(APPEND entries
      "    {\"${literal}\", bytes(quorbel_embedded_${index}, quorbel_embedded_${index}_end)},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  if(index EQUAL 0)
    message(FATAL_ERROR "nothing to embed in ${EMBED_DIR}")
  endif()
  file(WRITE "${EMBED_OUTPUT}.tmp"
"// Generated from ${EMBED_DIR} by cmake/QuorbelEmbed.cmake; do not edit.
#include <cstddef>
#include <string_view>

#include \"services/httpapiv1/frontend_files.h\"

// The files' bytes, read by the assembler; the labels stay local to this object.
asm(R\"(
  .pushsection .rodata.quorbel_embedded, \"a\"
${blobs}  .popsection
)\");

${symbols}
namespace quorbel::httpapiv1 {
namespace {

std::string_view bytes(const char* begin, const char* end) {
  return {begin, static_cast<std::size_t>(end - begin)};
}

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
  # For the test that compares the embedded bytes with the files.
  set_property(GLOBAL PROPERTY QUORBEL_EMBEDDED_DIR "${dir}")
  # The list's hash is part of the command, so a file that goes away also makes it run again.
  string(SHA256 listed "${inputs}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DEMBED_DIR=${dir}" "-DEMBED_OUTPUT=${output}"
            "-DEMBED_LISTED=${listed}" -P "${QUORBEL_EMBED_SCRIPT}"
    DEPENDS ${inputs} "${QUORBEL_EMBED_SCRIPT}"
    COMMENT "Embedding ${dir}"
    VERBATIM)
  # The source names the files; their bytes reach only the object, so it depends on them.
  set_source_files_properties("${output}" PROPERTIES OBJECT_DEPENDS "${inputs}")
endfunction()
