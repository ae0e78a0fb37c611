// The one exception hierarchy of the tool. Every failure carries the
// message that the error report prints after "Exception: ".
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace fatscope {

class Exception : public std::exception {
 public:
  // Keeps the system's last error code as the failure left it: throwing
  // may change it (on Windows the unwinder's thread-local look-ups reset
  // it to 0), and the error report shows it.
  explicit Exception(std::string message);
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const noexcept { return message_; }
  uint32_t LastError() const noexcept { return lastError_; }

 private:
  std::string message_;
  uint32_t lastError_;
};

// A stream delivered fewer bytes than asked for.
class EReadError : public Exception {
 public:
  EReadError() : Exception("Stream read error") {}
};

// A stream took fewer bytes than written.
class EWriteError : public Exception {
 public:
  EWriteError() : Exception("Stream write error") {}
};

class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
};

// A source could not be opened; carries the full path and the system text.
class EFOpenError : public Exception {
 public:
  EFOpenError(const std::string& fullPath, const std::string& systemText)
      : Exception("Cannot open file \"" + fullPath + "\". " + systemText) {}
};

class EListError : public Exception {
 public:
  explicit EListError(long long index)
      : Exception("List index out of bounds (" + std::to_string(index) + ")") {}
};

// Console input or output failed (closed pipe, full disk, ...).
class EInOutError : public Exception {
 public:
  explicit EInOutError(std::string message) : Exception(std::move(message)) {}
};

// Standard output is a pipe whose reader has gone (`fatscope img | head`):
// nobody wants the rest, so the run ends quietly.
class EOutputClosed : public EInOutError {
 public:
  EOutputClosed() : EInOutError("Console output closed") {}
};

// A file the run reads besides its source (a list, a map) is not in the
// form it must be; the message names the file and the line.
class EMalformedInput : public Exception {
 public:
  explicit EMalformedInput(std::string message) : Exception(std::move(message)) {}
};

}  // namespace fatscope
