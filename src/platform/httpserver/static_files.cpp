#include "platform/httpserver/static_files.h"

#include <array>
#include <optional>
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

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether an Accept-Encoding list ("gzip, br;q=0.5, *;q=0") takes `coding`: named, or matched by
// "*", with a weight above zero; a coding named outright outweighs "*".
bool accepts(std::string_view header, std::string_view coding) {
  std::optional<bool> named, wildcard;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    const std::size_t semicolon = item.find(';');
    const std::string token = platform::AsciiLower(trimmed(item.substr(0, semicolon)));
    bool weighted = true;
    if (semicolon != std::string_view::npos) {
      std::string_view parameter = trimmed(item.substr(semicolon + 1));
      if (parameter.starts_with("q=") || parameter.starts_with("Q=")) {
        parameter.remove_prefix(2);
        weighted = parameter.find_first_not_of("0.") != std::string_view::npos;
      }
    }
    if (token == coding) named = weighted;
    if (token == "*") wildcard = weighted;
  }
  return named.value_or(wildcard.value_or(false));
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

Response StaticFiles::file(const std::string& name, std::string_view content,
                           std::string_view acceptEncoding) const {
  static constexpr std::pair<std::string_view, std::string_view> codings[] = {{"br", ".br"},
                                                                              {"gzip", ".gz"}};
  bool compressed = false;
  for (const auto& [coding, suffix] : codings) {
    auto copy = files.find(name + std::string(suffix));
    if (copy == files.end()) continue;
    compressed = true;
    if (!accepts(acceptEncoding, coding)) continue;
    Response response = fileResponse(name, copy->second);
    response.headers.emplace_back("Content-Encoding", std::string(coding));
    response.headers.emplace_back("Vary", "Accept-Encoding");
    return response;
  }
  Response response = fileResponse(name, content);
  // Caches must not hand this plain answer to a client that asked for a compressed one.
  if (compressed) response.headers.emplace_back("Vary", "Accept-Encoding");
  return response;
}

Response StaticFiles::Serve(std::string_view path, std::string_view acceptEncoding) const {
  auto decoded = PercentDecode(path);
  auto name = decoded ? relativeName(*decoded) : std::nullopt;
  if (!name) return ErrorResponse(400, "invalid URL path");
  bool endsWithSlash = !decoded->empty() && decoded->back() == '/';
  if (auto file = files.find(*name); file != files.end()) {
    if (endsWithSlash) return ErrorResponse(404, "Not Found");
    return this->file(*name, file->second, acceptEncoding);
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
  if (auto found = files.find(index); found != files.end()) {
    return file(index, found->second, acceptEncoding);
  }
  return ErrorResponse(404, "Not Found");
}

}  // namespace quorbel::platform::httpserver
