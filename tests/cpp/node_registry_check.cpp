// Reads one point "x y z" (hex floats) per line, registers it and writes its
// node id; after the last line writes "n <count>" and every stored node as
// "x y z" in hex.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "wing_fea_mesh/node_registry.h"

int main() {
  std::vector<double> xyz;
  vx::wing_fea_mesh::NodeRegistry reg(xyz, 2);  // small on purpose: the table must grow
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string a, b, c;
    in >> a >> b >> c;
    std::cout << reg.add(std::strtod(a.c_str(), nullptr), std::strtod(b.c_str(), nullptr),
                         std::strtod(c.c_str(), nullptr))
              << "\n";
  }
  std::cout << "n " << xyz.size() / 3 << "\n";
  char buf[128];
  for (std::size_t k = 0; k < xyz.size(); k += 3) {
    std::snprintf(buf, sizeof buf, "%a %a %a", xyz[k], xyz[k + 1], xyz[k + 2]);
    std::cout << buf << "\n";
  }
}
