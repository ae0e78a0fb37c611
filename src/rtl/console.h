// Console text input and output. Output is buffered and every line ends in
// the platform's line end; the buffer is flushed before standard input is read, when it fills
// and at the end of the run. A failed write raises EInOutError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/conventions.h"

namespace fatscope {

class Console {
 public:
  Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  void Write(std::string_view text) {
    if (text.size() > kCapacity - used_) {
      WriteSlow(text);
      return;
    }
    text.copy(buffer_ + used_, text.size());
    used_ += text.size();
  }
  void WriteLine(std::string_view text = {}) {
    Write(text);
    Write(platform::kLineEnd);
  }
  // Text from outside the program (read from the disk, or typed on the
  // command line), shown as given except that control characters become
  // "?" when standard output is a terminal.
  std::string DiskText(std::string_view bytes) const;
  // The terminal form in place: bytes 0x00-0x1F and 0x7F, the UTF-8
  // forms of the C1 controls (C2 80 to C2 9F, CSI among them) and of the
  // bidirectional controls (U+202A-U+202E, U+2066-U+2069, which would show
  // "invoice<RLO>txt.exe" as "invoiceexe.txt"), each become one "?", as a
  // terminal shows one character for each. Returns the new length.
  static size_t MaskControlBytes(char* text, size_t n) {
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
      const auto b = static_cast<unsigned char>(text[i]);
      if (b < 0x20 || b == 0x7F) {
        text[out++] = '?';
      } else if (const size_t len = ControlSequenceAt(text + i, n - i)) {
        text[out++] = '?';
        i += len - 1;
      } else {
        text[out++] = static_cast<char>(b);
      }
    }
    return out;
  }
  // The same for UTF-8 text.
  static size_t MaskUtf8Controls(char* text, size_t n) { return MaskControlBytes(text, n); }
  // Bytes of the C1 or bidirectional control whose UTF-8 form starts at
  // `s` (at most `n` bytes), or 0.
  static size_t ControlSequenceAt(const char* s, size_t n) {
    const auto at = [s](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (at(0) == 0xC2 && n >= 2 && (at(1) & 0xE0) == 0x80) return 2;
    if (at(0) == 0xE2 && n >= 3 &&
        ((at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) ||
         (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9)))
      return 3;
    return 0;
  }
  bool MasksControlBytes() const { return maskControl_; }
  // Standard output is a terminal (a console window on Windows).
  bool IsTerminal() const { return maskControl_; }
  // Whether an output may draw colour (see ColourAllowed). The plain report
  // never does; every option that colours its text asks here.
  bool MayColour() const;

  void Flush();
  // Reads one line without its line end, keeping at most `keep` bytes of
  // it: the rest is read and dropped, so an endless line (input from a
  // device such as /dev/zero) costs no memory. Returns false at the end of
  // input (the text is then empty).
  bool ReadLine(std::string& line, size_t keep = SIZE_MAX);

  // Direct access for hot loops: reserve room for `n` bytes, write at most
  // that many into the returned pointer, then Commit what was written. A
  // room past kCapacity, or a commit past the room, is a writer's miscount:
  // it raises rather than write past the buffer or count bytes never
  // reserved.
  char* Reserve(size_t n) {
    if (n > kCapacity - used_) {
      if (n > kCapacity) RoomTooLarge(n);
      Flush();
    }
    reserved_ = n;
    return buffer_ + used_;
  }
  void Commit(size_t n) {
    if (n > reserved_) RoomTooLarge(n);
    used_ += n;
    reserved_ = 0;
  }
  // The same check for a line built apart, in a buffer of `room` bytes.
  static void CheckFits(size_t n, size_t room) {
    if (n > room) RoomTooLarge(n);
  }
  // Discards whatever is written from now on, for a run whose output is
  // not wanted (the fuzz target): the writers still format every byte.
  // Input then reads as ended, so that no such run waits for a person.
  void DiscardOutput() { discard_ = inputEnded_ = true; }
  // For the same runs: the writers format as for a terminal (controls
  // masked, the map in colour) or as for a pipe, whatever standard output is.
  void FormatAsTerminal(bool terminal) { maskControl_ = terminal; }

  static constexpr size_t kCapacity = 1 << 16;

 private:
  void WriteSlow(std::string_view text);
  [[noreturn]] static void RoomTooLarge(size_t n);
  char buffer_[kCapacity];
  size_t used_ = 0;
  size_t reserved_ = 0;
  bool maskControl_ = false;
  bool discard_ = false;
  // Standard input, read in blocks.
  std::string input_;
  size_t inputPos_ = 0;
  bool inputEnded_ = false;
};

// The one rule for colour: only on a terminal, and never when NO_COLOR is
// set to a text that is not empty or TERM is "dumb", as console tools agree.
constexpr bool ColourAllowed(bool terminal, std::string_view noColour, std::string_view term) {
  return terminal && noColour.empty() && term != "dumb";
}

// The process's console, set up at start.
Console& Con();

// One line on standard error, unbuffered; a failure to write it is ignored
// (there is nowhere left to tell it).
void WriteStderrLine(std::string_view text);
// "fatscope: " and `text`, as one line on standard error; control bytes
// become "?" when standard error is a terminal, as on standard output.
void ErrorNotice(std::string_view text);

}  // namespace fatscope
