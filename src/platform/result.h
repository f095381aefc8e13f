// Errors as values: `Result<T>` is either a T or an `Error` carrying its text.
//
// Shared error values (hub clients' "unexpected response from device", the colour parser's
// "bad color input", "context canceled"…) are `ErrorIdentity` constants; an `Error` made from
// one keeps that identity through `Wrap`, so callers compare with `Is` instead of by text.
// Values only: safe to copy and to pass between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace quorbel::platform {

// A named error that callers compare by identity; define one as an `inline constexpr` constant.
struct ErrorIdentity {
  const char* text;
};

class Error {
 public:
  explicit Error(std::string message) : text(std::move(message)) {}
  // Implicit on purpose: `return tl::unexpected(Error(ErrBadColorInput))` and `Fail(ErrX)` read
  // well.
  Error(const ErrorIdentity& named) : text(named.text), identity(&named) {}
  // An error of a known kind that tells its own text, such as a database error that leaves the
  // database unavailable.
  Error(const ErrorIdentity& named, std::string message)
      : text(std::move(message)), identity(&named) {}

  const std::string& Text() const { return text; }

  // True when this error was made from `candidate`, directly or through `Wrap`.
  bool Is(const ErrorIdentity& candidate) const { return identity == &candidate; }

  // The same kind of error told in other words.
  Error Retold(std::string message) const {
    Error retold(std::move(message));
    retold.identity = identity;
    return retold;
  }

  // "context: text", keeping the identity.
  Error Wrap(std::string_view context) const {
    Error wrapped(std::string(context) + ": " + text);
    wrapped.identity = identity;
    return wrapped;
  }

 private:
  std::string text;
  const ErrorIdentity* identity = nullptr;
};

template <typename T>
using Result = tl::expected<T, Error>;

using Status = Result<void>;

inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> Fail(std::string text) {
  return tl::unexpected<Error>(Error(std::move(text)));
}

}  // namespace quorbel::platform

namespace quorbel {
using platform::Error;
using platform::ErrorIdentity;
using platform::Fail;
using platform::Result;
using platform::Status;
}  // namespace quorbel
