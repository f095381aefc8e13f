// The web user interface's files, embedded at build time from frontend/build (or, when no UI is
// built, a placeholder page). Constant data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace quorbel::httpapiv1 {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated: "index.html", "assets/app.js"
  std::string_view content;
};

std::span<const EmbeddedFile> FrontendFiles();

}  // namespace quorbel::httpapiv1
