#pragma once
// Error values. Every fallible operation returns one instead of throwing.
//
// An Error carries its own message, an optional kind and an optional chain of
// causes. Wrapping keeps the cause reachable, so a caller several layers up can
// still ask "was this a missing file?" or "did the server answer 409?" with
// Is(). Joining several errors gives one error whose text has a line per error.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fenlo::sys {

// A kind is identified by its address; define each one once as an inline
// constant next to the code that produces it.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  [[nodiscard]] std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, const ErrorKind& kind) : message_(std::move(message)), kind_(&kind) {}

  // "context: cause"; the cause stays reachable through cause() and Is().
  [[nodiscard]] static Error Wrap(std::string context, Error cause);
  // One error whose text has one line per error, in order.
  [[nodiscard]] static Error Join(std::vector<Error> errors);
  // An error from an errno value, "op path: strerror", with the matching kind.
  [[nodiscard]] static Error FromErrno(std::string_view op, std::string_view path, int errnum);
  // A program that ended with exit status code: "exit status N", of kind
  // ErrExitStatus, the code kept as a number (exitStatus()).
  [[nodiscard]] static Error FromExitStatus(int code);

  [[nodiscard]] std::string text() const;
  // The same error, chain and kinds included, with every occurrence of
  // secret in its messages replaced (see Redact).
  [[nodiscard]] Error Redacted(std::string_view secret) const;
  [[nodiscard]] bool Is(const ErrorKind& kind) const;
  [[nodiscard]] const ErrorKind* kind() const { return kind_; }
  // The directly wrapped cause, or nullptr; a joined error has none.
  [[nodiscard]] const Error* cause() const;
  [[nodiscard]] const std::vector<Error>& joined() const;
  [[nodiscard]] int errnum() const { return errnum_; }
  // The code of an error made by FromExitStatus (kept by Retold), else none.
  [[nodiscard]] std::optional<int> exitStatus() const;
  // This error's kind and exit status with another message and no cause,
  // for a message that tells the whole error.
  [[nodiscard]] Error Retold(std::string message) const;

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  int errnum_ = 0;
  int exitStatus_ = -1;
  bool isJoin_ = false;
  // Shared so that copying an error stays cheap; errors are never mutated.
  std::shared_ptr<const std::vector<Error>> causes_;
};

// text with every occurrence of secret replaced by "[redacted]". Secrets
// shorter than six bytes are left alone: they cannot be told apart from
// ordinary words in a message.
std::string Redact(std::string_view text, std::string_view secret);

// Kinds produced by the file and process helpers.
inline const ErrorKind ErrNotExist{"file does not exist"};
inline const ErrorKind ErrPermission{"permission denied"};
inline const ErrorKind ErrExist{"file already exists"};
inline const ErrorKind ErrExitStatus{"exit status"};
inline const ErrorKind ErrCanceled{"context canceled"};
inline const ErrorKind ErrDeadlineExceeded{"context deadline exceeded"};

}  // namespace fenlo::sys
