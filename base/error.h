// Error values shared by every module: an operation returns its result or
// one Error carrying one message text. Nothing throws across modules.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace base {

struct Error {
  std::string message;
};

template <class T>
using Result = std::expected<T, Error>;

// Success or an Error, for operations without a value.
using Status = std::expected<void, Error>;

// The failure form of Result/Status: `return fail("text");`.
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message)});
}

// The error's text when there is an error, otherwise `fallback`.
template <class T>
[[nodiscard]] std::string safeErr(const Result<T>& r, std::string fallback) {
  return r.has_value() ? std::move(fallback) : r.error().message;
}

}  // namespace base
