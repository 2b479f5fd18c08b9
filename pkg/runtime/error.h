// Errors as values.
//
// An Error is a cheap, copyable, immutable value: a message and, optionally, the
// error that caused it. Wrapping keeps the cause, so callers can test what went
// wrong at the bottom of a chain (Is) or fetch a typed payload such as an HTTP
// status (As) without ever matching message text.
//
// Thread safety: Error values are immutable and safe to share between threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace segmill {

// Kinds of failure that callers branch on. Everything else is kOther.
enum class ErrorKind {
  kOther,
  kCanceled,          // the governing context was cancelled
  kDeadlineExceeded,  // the governing context's deadline passed
  kNotExist,          // a file or folder does not exist (ENOENT)
  kExist,             // it exists already (EEXIST)
  kPermission,        // EACCES / EPERM
  kClosed,            // a channel or server was closed
};

inline constexpr ErrorKind kCanceled = ErrorKind::kCanceled;
inline constexpr ErrorKind kDeadlineExceeded = ErrorKind::kDeadlineExceeded;
inline constexpr ErrorKind kNotExist = ErrorKind::kNotExist;
inline constexpr ErrorKind kExist = ErrorKind::kExist;
inline constexpr ErrorKind kPermission = ErrorKind::kPermission;
inline constexpr ErrorKind kClosed = ErrorKind::kClosed;

class Error {
 public:
  // A plain error with a message and no cause.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);

  // An error whose message is `tmpl` with its first "{}" replaced by the
  // cause's message ("failed to connect: {}"); the cause is kept in the chain,
  // so Is and As still find it.
  static Error Wrap(const Error& cause, std::string_view tmpl);
  // An error with a fully formatted message that keeps `cause` in its chain.
  static Error WithCause(std::string message, const Error& cause);
  // An error carrying a typed payload, found again with As<T>().
  template <typename T>
  static Error WithPayload(T payload, std::string message) {
    Error e(std::move(message));
    e.node_->payload = std::move(payload);
    return e;
  }
  // `cause` unchanged in message, marked with a typed payload for As<T>().
  template <typename T>
  static Error Mark(T payload, const Error& cause) {
    Error e = WithCause(cause.Message(), cause);
    e.node_->kind = cause.Kind();
    e.node_->payload = std::move(payload);
    return e;
  }
  // An operating-system error: "<op> <path>: <reason>", classified by errno.
  static Error FromErrno(int errnum, std::string_view op, std::string_view path);
  // Just the reason of an errno value, classified ("no such file or directory").
  static Error FromErrno(int errnum);

  static Error Canceled();          // "context canceled"
  static Error DeadlineExceeded();  // "context deadline exceeded"

  const std::string& Message() const { return node_->message; }
  ErrorKind Kind() const { return node_->kind; }
  // The wrapped error, or nullptr at the bottom of the chain.
  const Error* Cause() const { return node_->cause.get(); }
  int Errno() const { return node_->errnum; }

  bool Is(ErrorKind kind) const;
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->Cause()) {
      if (const T* p = std::any_cast<T>(&e->node_->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    ErrorKind kind = ErrorKind::kOther;
    int errnum = 0;
    std::any payload;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<Node> node_;
};

inline bool Is(const Error& err, ErrorKind kind) { return err.Is(kind); }
template <typename T>
const T* As(const Error& err) {
  return err.As<T>();
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace segmill
