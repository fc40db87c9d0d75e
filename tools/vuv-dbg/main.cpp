#include <iostream>
#include <string>
#include <vector>

#include "client.h"

namespace {

int dbg_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  dbgcli::ParseResult parsed = dbgcli::parse_args(args);
  if (parsed.help) {
    std::cout << dbgcli::usage_text;
    return dbgcli::EXIT_OK;
  }
  if (parsed.version) {
    cli::print_version("vuv-dbg");
    return dbgcli::EXIT_OK;
  }
  if (parsed.input_error) {
    std::cerr << "vuv-dbg: " << parsed.error << "\n";
    return dbgcli::EXIT_INPUT;
  }
  if (!parsed.ok) return cli::usage_error("vuv-dbg", parsed.error);
  return dbgcli::run_requests(parsed.options, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) { return cli::run_main("vuv-dbg", argc, argv, dbg_main); }
