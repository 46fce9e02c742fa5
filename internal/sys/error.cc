/*
 * Builds errors as a message plus shared, constant causes: a wrap holds one cause, a join holds a
 * list. Reading the text, asking for a kind and redacting all recurse through those causes, so
 * they work at whatever depth the detail sits.
 */
#include "internal/sys/error.h"

#include <cerrno>
#include <cstring>

namespace fenlo::sys {

Error Error::Wrap(std::string context, Error cause) {
  Error e(std::move(context));
  e.causes_ = std::make_shared<const std::vector<Error>>(std::vector<Error>{std::move(cause)});
  return e;
}

Error Error::Join(std::vector<Error> errors) {
  Error e("");
  e.isJoin_ = true;
  e.causes_ = std::make_shared<const std::vector<Error>>(std::move(errors));
  return e;
}

Error Error::FromExitStatus(int code) {
  Error e("exit status " + std::to_string(code), ErrExitStatus);
  e.exitStatus_ = code;
  return e;
}

std::optional<int> Error::exitStatus() const {
  // Minus one marks an error without an exit status; 0 would count as a code.
  if (exitStatus_ < 0) return std::nullopt;
  return exitStatus_;
}

Error Error::Retold(std::string message) const {
  Error e(std::move(message));
  // Only this error's own kind is carried over: one that sits on a cause is dropped with the
  // chain, and errnum goes back to 0.
  e.kind_ = kind_;
  e.exitStatus_ = exitStatus_;
  return e;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(errnum);
  Error e(std::move(msg));
  e.errnum_ = errnum;
  switch (errnum) {
    case ENOENT:
      e.kind_ = &ErrNotExist;
      break;
    case EACCES:
    case EPERM:
      e.kind_ = &ErrPermission;
      break;
    case EEXIST:
      e.kind_ = &ErrExist;
      break;
    default:
      break;
  }
  return e;
}

std::string Error::text() const {
  if (isJoin_) {
    std::string out;
    for (const Error& e : *causes_) {
      if (!out.empty()) out += '\n';
      out += e.text();
    }
    return out;
  }
  if (!causes_ || causes_->empty()) return message_;
  // An empty context adds no prefix, so the text does not start with a bare ": ".
  if (message_.empty()) return causes_->front().text();
  return message_ + ": " + causes_->front().text();
}

std::string Redact(std::string_view text, std::string_view secret) {
  if (secret.size() < 6) return std::string(text);
  std::string out;
  size_t start = 0;
  // Each search resumes behind the last match, so the inserted marker is never searched itself.
  for (size_t at = text.find(secret); at != std::string_view::npos; at = text.find(secret, start)) {
    out.append(text.substr(start, at - start));
    out += "[redacted]";
    start = at + secret.size();
  }
  out.append(text.substr(start));
  return out;
}

Error Error::Redacted(std::string_view secret) const {
  Error e = *this;
  e.message_ = Redact(message_, secret);
  if (causes_) {
    // The causes may be shared with other copies of the error, so a new list is built and theirs
    // stays unchanged.
    std::vector<Error> causes;
    causes.reserve(causes_->size());
    for (const Error& c : *causes_) causes.push_back(c.Redacted(secret));
    e.causes_ = std::make_shared<const std::vector<Error>>(std::move(causes));
  }
  return e;
}

bool Error::Is(const ErrorKind& kind) const {
  // Kinds compare by address: two kinds with the same name are still different.
  if (kind_ == &kind) return true;
  if (!causes_) return false;
  for (const Error& e : *causes_) {
    if (e.Is(kind)) return true;
  }
  return false;
}

const Error* Error::cause() const {
  if (isJoin_ || !causes_ || causes_->empty()) return nullptr;
  return &causes_->front();
}

const std::vector<Error>& Error::joined() const {
  static const std::vector<Error> none;
  return isJoin_ ? *causes_ : none;
}

}  // namespace fenlo::sys
