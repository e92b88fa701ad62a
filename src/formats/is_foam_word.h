// Whether a text reads back from an OpenFOAM dictionary as one word.
//
// Input:
//   text  UTF-8 bytes (a patch name)
// Output:
//   true when `text` is not empty, holds no blank, control character,
//   quote, '/', ';', '{' or '}', has balanced parentheses, and does not
//   start like a number, a punctuation token, a directive or a variable
//   (a digit, '-', '.', '+', '(', ')', '[', ']', ':', ',', '=', '*', '#',
//   '$'). Such a name written into "boundary" is read by OpenFOAM as the
//   patch's name; anything else breaks the file's dictionary syntax.
#pragma once

#include <string_view>

namespace vx::formats {

bool is_foam_word(std::string_view text);

}  // namespace vx::formats
