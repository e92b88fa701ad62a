// Whole-file text assembled in memory: the buffered line output hands its
// complete lines to a string, so that a writer that must write its file in
// one call holds the finished text before the file is touched.
#pragma once

#include <string>
#include <string_view>

#include "common/text_sink.h"

namespace vx::formats {

class StringSink final : public TextSink {
 public:
  void write(std::string_view text) override { text_.append(text); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace vx::formats
