#include "platform/httpserver/static_files.h"

#include <array>
#include <utility>

#include "platform/httpserver/router.h"
#include "platform/text.h"

namespace quorbel::platform::httpserver {
namespace {

bool unreservedInPath(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string percentEncode(std::string_view text) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    if (unreservedInPath(c)) {
      encoded.push_back(c);
    } else {
      auto byte = static_cast<unsigned char>(c);
      encoded += {'%', hexDigits[byte >> 4], hexDigits[byte & 15]};
    }
  }
  return encoded;
}

// The decoded path as a relative file name without empty or "." segments; nothing when it does
// not decode or climbs with "..", which no name in the web root needs.
std::optional<std::string> relativeName(std::string_view decoded) {
  std::string name;
  while (!decoded.empty()) {
    auto slash = decoded.find('/');
    std::string_view part = decoded.substr(0, slash);
    decoded.remove_prefix(slash == std::string_view::npos ? decoded.size() : slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (!name.empty()) name.push_back('/');
    name.append(part);
  }
  return name;
}

Response fileResponse(std::string_view name, std::string_view content) {
  Response response{200, std::string(ContentTypeFor(name)), std::string(content), {}, {}};
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  return response;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> knownTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string extension = platform::AsciiLower(path.substr(dot));
    for (const auto& [known, type] : knownTypes) {
      if (extension == known) return type;
    }
  }
  return "application/octet-stream";
}

StaticFiles::StaticFiles(std::span<const EmbeddedFile> embedded) {
  directories.insert("");
  for (const EmbeddedFile& file : embedded) {
    files.emplace(std::string(file.path), file.content);
    for (auto slash = file.path.find('/'); slash != std::string_view::npos;
         slash = file.path.find('/', slash + 1)) {
      directories.emplace(file.path.substr(0, slash));
    }
  }
}

Response StaticFiles::Serve(std::string_view path) const {
  auto decoded = PercentDecode(path);
  auto name = decoded ? relativeName(*decoded) : std::nullopt;
  if (!name) return ErrorResponse(400, "invalid URL path");
  bool endsWithSlash = !decoded->empty() && decoded->back() == '/';
  if (auto file = files.find(*name); file != files.end()) {
    if (endsWithSlash) return ErrorResponse(404, "Not Found");
    return fileResponse(*name, file->second);
  }
  if (!directories.contains(*name)) return ErrorResponse(404, "Not Found");
  if (!endsWithSlash) {
    // Built from the cleaned name, so "//host" style paths cannot redirect off the site.
    std::string location = name->empty() ? "/" : "/" + percentEncode(*name) + "/";
    Response redirect = ErrorResponse(301, "Moved Permanently");
    redirect.headers.emplace_back("Location", location);
    return redirect;
  }
  std::string index = name->empty() ? "index.html" : *name + "/index.html";
  if (auto file = files.find(index); file != files.end()) return fileResponse(index, file->second);
  return ErrorResponse(404, "Not Found");
}

}  // namespace quorbel::platform::httpserver
