#include <iostream>
#include <string>
#include <vector>

#include "client.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dbgcli::ParseResult parsed = dbgcli::parse_args(args);
  if (parsed.help) {
    std::cout << dbgcli::usage_text;
    return dbgcli::EXIT_OK;
  }
  if (!parsed.ok) {
    std::cerr << "vuv-dbg: " << parsed.error << "\n" << dbgcli::usage_text;
    return dbgcli::EXIT_USAGE;
  }
  return dbgcli::run_requests(parsed.options, std::cout, std::cerr);
}
