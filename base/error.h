// Error values shared by every module: an operation returns its result or
// one Error carrying one message text. Nothing throws across modules.
//
// The texts that more than one module builds come from one helper each, so
// that every place words them the same way.
#pragma once

#include <expected>
#include <string>
#include <string_view>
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

// The system's description of an errno value, starting in lower case:
// "connection refused", "permission denied", "no such file or directory".
// An unknown value gives "errno N".
[[nodiscard]] std::string errnoText(int err);

// "HTTP_<status>: <body with white space trimmed from both ends>", the error
// text of an HTTP answer with a status of 400 or more.
[[nodiscard]] std::string statusErrorText(long status, std::string_view body);

// `url` as it may appear in an error text: a password in its user
// information is replaced by "xxxxx" ("http://user:xxxxx@host/"); the user
// name and everything else stay. Text that holds no user information is
// returned unchanged.
[[nodiscard]] std::string redactUrl(std::string_view url);

}  // namespace base
