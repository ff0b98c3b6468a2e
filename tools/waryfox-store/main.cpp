// waryfox-store: look into or repair a hub's store file (see StoreTool.h).
#include <iostream>
#include <string>
#include <vector>

#include "StoreTool.h"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  std::vector<std::string> args(argv + 1, argv + argc);
  waryfox::tools::StoreTool tool(std::cin, std::cout, std::cerr);
  int status = tool.Run(args);
  std::cout.flush();
  return status;
}
