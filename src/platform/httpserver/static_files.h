// Serves a set of embedded files as a static web root: percent-decoded paths, "index.html" for
// directories (after a 301 to the path with "/"), 404 for anything else, content types by
// extension. A file with precompressed copies beside it ("app.js.br", "app.js.gz") is answered
// with the copy the client accepts, brotli first, under the file's own type and with
// "Vary: Accept-Encoding". Built once, then read-only: `Serve` may run on any number of threads
// at once.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/httpserver/message.h"

namespace quorbel::platform::httpserver {

// A file compiled into the program.
struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated: "index.html", "assets/app.js"
  std::string_view content;
};

// "text/html; charset=utf-8" for "a/index.html"; "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view path);

class StaticFiles {
 public:
  explicit StaticFiles(std::span<const EmbeddedFile> files);

  // `path` is the request path as sent (percent-encoded, starting with "/"); `acceptEncoding`
  // the request's Accept-Encoding header, empty when it sent none.
  Response Serve(std::string_view path, std::string_view acceptEncoding = {}) const;

 private:
  Response file(const std::string& name, std::string_view content,
                std::string_view acceptEncoding) const;

  std::map<std::string, std::string_view, std::less<>> files;  // path -> content
  std::set<std::string, std::less<>> directories;              // "" is the root
};

}  // namespace quorbel::platform::httpserver
