// Reads "bound_tol det_tol" on the first line, the span stations on the
// second and then one table row "min_y max_y det" per line (hex floats,
// "nan" allowed); writes the most rows largest_station_cut finds a station
// keeping.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "wing_fea_mesh/slice_projection_triangles.h"

namespace {

std::vector<double> numbers(const std::string& line) {
  std::istringstream in(line);
  std::vector<double> v;
  for (std::string word; in >> word;) v.push_back(std::strtod(word.c_str(), nullptr));
  return v;
}

}  // namespace

int main() {
  std::string line;
  std::getline(std::cin, line);
  const std::vector<double> tol = numbers(line);
  std::getline(std::cin, line);
  const std::vector<double> stations = numbers(line);
  std::vector<double> min_y, max_y, det;
  while (std::getline(std::cin, line)) {
    const std::vector<double> row = numbers(line);
    min_y.push_back(row[0]);
    max_y.push_back(row[1]);
    det.push_back(row[2]);
  }
  std::cout << vx::wing_fea_mesh::largest_station_cut(min_y.data(), max_y.data(), det.data(), min_y.size(), stations,
                                                      tol[0], tol[1])
            << "\n";
}
