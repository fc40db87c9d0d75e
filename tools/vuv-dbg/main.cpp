#include <iostream>
#include <string>
#include <vector>

#include "client.h"
#include "platform/console.h"

int main(int raw_argc, char** raw_argv) {
  platform::CommandLine command_line(raw_argc, raw_argv);
  platform::plain_console_output();
  std::vector<std::string> args(command_line.argv() + 1, command_line.argv() + command_line.argc());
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
