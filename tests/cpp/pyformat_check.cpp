// Reads "kind format value" lines and writes the formatted text, one line each:
//   r - <hex float>      repr of a float
//   f <format> <hex float> format(float, format)
//   i <format> <integer>   format(int, format)
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "common/pyformat.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string kind, fmt, value;
    in >> kind >> fmt >> value;
    if (fmt == "-") fmt.clear();
    if (kind == "i") {
      std::cout << vx::format_int(std::stoll(value), fmt) << "\n";
      continue;
    }
    double x = std::strtod(value.c_str(), nullptr);
    if (kind == "r") {
      std::cout << vx::repr_float(x) << "\n";
    } else {
      std::cout << vx::format_float(x, fmt) << "\n";
    }
  }
  return 0;
}
