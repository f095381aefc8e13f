// A private nginx serving one file's bytes on a free loopback port: its own prefix, configuration,
// logs and pid file in a scratch folder, never the system's. The reference that the server's
// throughput is measured against. One owning thread; the destructor stops nginx and removes the
// folder.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/result.h"

namespace quorbel::bench {

class StaticNginx {
 public:
  // Serves `body` at `path` ("/state") with the content type `contentType`.
  static Result<std::unique_ptr<StaticNginx>> Start(const std::string& path,
                                                    const std::string& body,
                                                    const std::string& contentType);
  ~StaticNginx();
  StaticNginx(const StaticNginx&) = delete;
  StaticNginx& operator=(const StaticNginx&) = delete;

  std::uint16_t Port() const { return port; }

 private:
  StaticNginx() = default;

  std::filesystem::path root;
  pid_t pid = -1;
  std::uint16_t port = 0;
};

}  // namespace quorbel::bench
