/*
 * The process-wide Console, created on the first call to Con(), gathers standard output in a fixed
 * buffer and hands it to the platform layer when it fills or is flushed. Text at least as large as
 * the buffer is written directly. Input is read from standard input in blocks of up to 4096 bytes
 * and split into lines at '\n'. Standard error gets unbuffered single lines.
 */
#include "rtl/console.h"

#include <algorithm>
#include <string>

#include "platform/platform.h"
#include "rtl/exceptions.h"

namespace fatscope {

namespace {

[[noreturn]] void WriteFailed() {
  // A write failure caused by a reader that has gone raises EOutputClosed; any other failure
  // raises EInOutError.
  if (platform::ReaderHasGone(platform::LastErrorCode())) throw EOutputClosed();
  throw EInOutError("Console write error");
}

}  // namespace

Console::Console() {
  platform::InitConsole();
  // Masking starts on only when standard output is a terminal; FormatAsTerminal can change this
  // later.
  maskControl_ = platform::StdoutIsTerminal();
}

Console& Con() {
  static Console console;
  return console;
}

void WriteStderrLine(std::string_view text) {
  std::string line(text);
  line += platform::kLineEnd;
  platform::WriteStderr(line.data(), line.size());
}

void ErrorNotice(std::string_view text) {
  std::string line = "fatscope: ";
  line += text;
  if (platform::StderrIsTerminal())
    line.resize(Console::MaskControlBytes(line.data(), line.size()));
  WriteStderrLine(line);
}

bool Console::MayColour() const {
  return ColourAllowed(maskControl_, platform::EnvironmentText("NO_COLOR"),
                       platform::EnvironmentText("TERM"));
}

std::string Console::DiskText(std::string_view bytes) const {
  std::string text(bytes);
  if (maskControl_) text.resize(MaskControlBytes(text.data(), text.size()));
  return text;
}

void Console::RoomTooLarge(size_t n) {
  throw Exception("Output line of " + std::to_string(n) + " bytes past its room");
}

void Console::Flush() {
  if (used_ == 0) return;
  const size_t n = used_;
  // Drop the bytes either way: a broken output keeps failing, and the
  // error report must not repeat what could not be written.
  used_ = 0;
  if (!discard_ && !platform::WriteStdout(buffer_, n)) WriteFailed();
}

void Console::WriteSlow(std::string_view text) {
  Flush();
  // Once flushed, text shorter than kCapacity fits in the empty buffer; anything larger skips the
  // buffer.
  if (text.size() >= kCapacity) {
    if (discard_) return;
    if (!platform::WriteStdout(text.data(), text.size())) WriteFailed();
    return;
  }
  text.copy(buffer_, text.size());
  used_ = text.size();
}

bool Console::ReadLine(std::string& line, size_t keep) {
  Flush();
  line.clear();
  size_t total = 0;  // bytes of the line, kept or dropped
  const auto take = [&](size_t from, size_t n) {
    if (line.size() < keep) line.append(input_, from, std::min(n, keep - line.size()));
    total += n;
  };
  for (;;) {
    if (inputPos_ < input_.size()) {
      const size_t nl = input_.find('\n', inputPos_);
      if (nl != std::string::npos) {
        take(inputPos_, nl - inputPos_);
        inputPos_ = nl + 1;
        break;
      }
      // No '\n' in this block, so the partial line continues into the next block.
      take(inputPos_, input_.size() - inputPos_);
      input_.clear();
      inputPos_ = 0;
    }
    if (inputEnded_) {
      // A final line without '\n' still returns true; only zero bytes after the last '\n' means
      // the input has ended.
      if (total == 0) return false;
      break;
    }
    char block[4096];
    const int64_t got = platform::ReadStdin(block, sizeof block);
    if (got < 0) throw EInOutError("Console read error");
    if (got == 0) {
      inputEnded_ = true;
      continue;
    }
    input_.assign(block, static_cast<size_t>(got));
    inputPos_ = 0;
  }
  // Strip '\r' only when nothing was dropped: with keep 3 and "abc\r", total is 4 but the line is
  // "abc", so nothing is removed.
  if (total == line.size() && !line.empty() && line.back() == '\r') line.pop_back();
  // Ctrl+Z typed at a Windows console ends the input.
  if (!line.empty() && line.front() == '\x1A') {
    inputEnded_ = true;
    line.clear();
    return false;
  }
  return true;
}

}  // namespace fatscope
