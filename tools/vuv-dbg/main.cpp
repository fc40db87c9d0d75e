#include <iostream>
#include <string>
#include <vector>

#include "client.h"
#include "i18n/i18n.h"

namespace {

int dbg_main(int argc, char** argv) {
  // Reasons in the user's language, as vuv shows them; --lang chooses another.
  i18n::set_language(i18n::system_language());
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
  // A file that may not be written is a result like any other: with --json it is one object.
  if (parsed.input_error) return dbgcli::Printer(parsed.options, std::cout, std::cerr).end(dbgcli::EXIT_INPUT, parsed.error, parsed.reason_code);
  if (!parsed.ok) return cli::usage_error("vuv-dbg", parsed.error);
  return dbgcli::run_requests(parsed.options, std::cout, std::cerr);
}

}  // namespace

int main(int argc, char** argv) { return cli::run_main("vuv-dbg", argc, argv, dbg_main); }
