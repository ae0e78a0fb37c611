// One JSON object per line, for records that are few.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "console/json_text.h"
#include "rtl/console.h"
#include "rtl/format.h"

namespace fatscope {

// One object of a record line, built apart (records are few); the
// per-entry lines are written in place instead.
class JsonLine {
 public:
  explicit JsonLine(std::string_view type) {
    text_ = "{\"type\":";
    AppendJsonString(text_, type);
  }
  JsonLine& Num(std::string_view key, uint64_t value) {
    Key(key);
    text_ += UIntToStr(value);
    return *this;
  }
  JsonLine& Str(std::string_view key, std::string_view value) {
    Key(key);
    AppendJsonString(text_, value);
    return *this;
  }
  JsonLine& Bool(std::string_view key, bool value) {
    Key(key);
    text_ += value ? "true" : "false";
    return *this;
  }
  // A value already in JSON form.
  JsonLine& Raw(std::string_view key, std::string_view json) {
    Key(key);
    text_ += json;
    return *this;
  }
  void Write() {
    text_ += '}';
    Con().WriteLine(text_);
  }

 private:
  void Key(std::string_view key) {
    text_ += ',';
    AppendJsonString(text_, key);
    text_ += ':';
  }
  std::string text_;
};

}  // namespace fatscope
