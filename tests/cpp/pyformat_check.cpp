// Reads "kind spec value" lines and writes the formatted text, one line each:
//   r - <hex float>      repr of a float
//   f <spec> <hex float> format(float, spec)
//   i <spec> <integer>   format(int, spec)
//   g - <hex float>      the polyMesh writer's ".12g" text
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "pyformat.h"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string kind, spec, value;
    in >> kind >> spec >> value;
    if (spec == "-") spec.clear();
    if (kind == "i") {
      std::cout << vx::fmt::format_int(std::stoll(value), spec) << "\n";
      continue;
    }
    double x = std::strtod(value.c_str(), nullptr);
    if (kind == "r") {
      std::cout << vx::fmt::repr_float(x) << "\n";
    } else if (kind == "g") {
      std::string out;
      vx::fmt::append_g12(out, x);
      std::cout << out << "\n";
    } else {
      std::cout << vx::fmt::format_float(x, spec) << "\n";
    }
  }
  return 0;
}
