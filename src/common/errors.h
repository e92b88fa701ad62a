// Error values raised by the numeric code.
//
// The numeric libraries include no Python header, so they report failures as
// C++ exceptions of this one type; the binding layer turns each into the host
// exception of the same kind with the same message.
#pragma once

#include <exception>
#include <string>
#include <system_error>
#include <utility>

namespace vx {

enum class ErrKind {
  ValueError,
  TypeError,
  IndexError,
  KeyError,
  RuntimeError,
  OverflowError,
  ZeroDivisionError,
  FileNotFoundError,
  OSError,
  MemoryError,
  NameError,
  AttributeError,
  SystemExit,
};

class Error : public std::exception {
 public:
  Error(ErrKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  ErrKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  ErrKind kind_;
  std::string message_;
};

[[noreturn]] inline void raise(ErrKind kind, std::string message) {
  throw Error(kind, std::move(message));
}
[[noreturn]] inline void value_error(std::string message) {
  raise(ErrKind::ValueError, std::move(message));
}
[[noreturn]] inline void type_error(std::string message) {
  raise(ErrKind::TypeError, std::move(message));
}
[[noreturn]] inline void index_error(std::string message) {
  raise(ErrKind::IndexError, std::move(message));
}
[[noreturn]] inline void runtime_error(std::string message) {
  raise(ErrKind::RuntimeError, std::move(message));
}
[[noreturn]] inline void overflow_error(std::string message) {
  raise(ErrKind::OverflowError, std::move(message));
}
[[noreturn]] inline void zero_division_error(std::string message) {
  raise(ErrKind::ZeroDivisionError, std::move(message));
}

// A failed system call of the file writers: std::system_error carrying its
// errno value, which the binding turns into the host's OSError naming the
// user's path.
[[noreturn]] inline void throw_errno(int err, const char* what) {
  throw std::system_error(err, std::generic_category(), what);
}

}  // namespace vx
