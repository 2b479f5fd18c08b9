/*
 * Builds error values that carry a message, a kind, an optional errno and an optional cause.
 * Wrapping adds a new node in front of the old error, and Is walks that chain, so callers can add
 * text without hiding the kind underneath.
 */
#include "pkg/runtime/error.h"

#include <cerrno>
#include <cstring>

namespace segmill {

namespace {

// ECANCELED and ETIMEDOUT share their kinds with an ended context, so one Is check covers both
// sources.
ErrorKind KindOfErrno(int errnum) {
  switch (errnum) {
    case ENOENT:
      return ErrorKind::kNotExist;
    case EEXIST:
      return ErrorKind::kExist;
    case EACCES:
    case EPERM:
      return ErrorKind::kPermission;
    case ECANCELED:
      return ErrorKind::kCanceled;
    case ETIMEDOUT:
      return ErrorKind::kDeadlineExceeded;
    default:
      return ErrorKind::kOther;
  }
}

// strerror texts start with a capital; messages here are lower case throughout.
std::string Reason(int errnum) {
  char buf[256];
  // This form of strerror_r may return a fixed string and leave `buf` untouched, so only the
  // returned pointer is read.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  std::string reason(text);
  // "No such file or directory" gets a small n, while a text opening with two capitals, like an
  // acronym, stays as it is.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

}  // namespace

Error::Error(std::string message, ErrorKind kind) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
  node_->kind = kind;
}

// Only the first "{}" is replaced. Without one the cause's text is left out of the message, but
// the cause is still linked.
Error Error::Wrap(const Error& cause, std::string_view tmpl) {
  std::string message;
  if (auto pos = tmpl.find("{}"); pos != std::string_view::npos) {
    message.append(tmpl.substr(0, pos));
    message.append(cause.Message());
    message.append(tmpl.substr(pos + 2));
  } else {
    message.append(tmpl);
  }
  return WithCause(std::move(message), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  // The new node does not copy the cause's kind; Is finds it through the link.
  Error e(std::move(message));
  e.node_->cause = std::make_shared<const Error>(cause);
  return e;
}

// For ENOENT with "open" and "a.ts" the message is "open a.ts: no such file or directory" and the
// kind is kNotExist.
Error Error::FromErrno(int errnum, std::string_view op, std::string_view path) {
  std::string message;
  message.append(op);
  message.push_back(' ');
  message.append(path);
  message.append(": ");
  message.append(Reason(errnum));
  Error e(std::move(message), KindOfErrno(errnum));
  e.node_->errnum = errnum;
  return e;
}

Error Error::FromErrno(int errnum) {
  Error e(Reason(errnum), KindOfErrno(errnum));
  e.node_->errnum = errnum;
  return e;
}

Error Error::Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

Error Error::DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->Kind() == kind) return true;
  }
  return false;
}

}  // namespace segmill
