// Whole-file text assembled in memory: the buffered line output hands its
// complete lines to a string, so that a writer that must write its file in
// one call holds the finished text before the file is touched. The sink
// calls its stop check after every chunk (a few megabytes of text), so that
// building the text of a huge mesh can be stopped (Ctrl-C) on the way.
#pragma once

#include <string>
#include <string_view>

#include "common/stop_check.h"
#include "common/text_sink.h"

namespace vx::formats {

class StringSink final : public TextSink {
 public:
  explicit StringSink(StopCheck stop = never_stop) : stop_(stop) {}
  // Room for `bytes` of text at once: a string that grows by doubling holds
  // its old and its new buffer while it copies, up to three times the text.
  void reserve(double bytes) {
    if (bytes > 0.0 && bytes < 0x1p62) text_.reserve(static_cast<std::size_t>(bytes));
  }
  void write(std::string_view text) override {
    text_.append(text);
    stop_();
  }
  std::string take() { return std::move(text_); }

 private:
  StopCheck stop_;
  std::string text_;
};

}  // namespace vx::formats
