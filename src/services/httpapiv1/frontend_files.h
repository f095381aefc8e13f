// The web user interface's files, embedded at build time from frontend/build (or, when no UI is
// built, a placeholder page). Constant data; safe from any thread.
#pragma once

#include <span>

#include "platform/httpserver/static_files.h"

namespace quorbel::httpapiv1 {

std::span<const platform::httpserver::EmbeddedFile> FrontendFiles();

}  // namespace quorbel::httpapiv1
