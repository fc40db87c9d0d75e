#pragma once
// The gputils projects the adapter's tests build from tests/dap/programs: loop.asm, an absolute
// program with an include file (defs.inc), and main.asm with lib.asm, which gplink places.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace dap_test {

namespace fs = std::filesystem;

inline bool gputils_installed() { return std::system("gpasm -v >/dev/null 2>&1 && gpvc -v >/dev/null 2>&1") == 0; }

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs a shell command in dir; true when it exits with 0.
inline bool run_in(const fs::path& dir, const std::string& command) {
  return std::system(("cd '" + dir.string() + "' && " + command + " >tool.out 2>&1").c_str()) == 0;
}

// loop.cod (absolute, gpasm), rel.cod and rel.cof (gplink of main.o and lib.o) in dir.
inline bool build_programs(const fs::path& dir) {
  for (const char* name : {"defs.inc", "loop.asm", "main.asm", "lib.asm"})
    fs::copy_file(fs::path(DAP_PROGRAMS_DIR) / name, dir / name, fs::copy_options::overwrite_existing);
  return run_in(dir, "gpasm -p 16f877a loop.asm") && run_in(dir, "gpasm -c -p 16f877a main.asm") &&
         run_in(dir, "gpasm -c -p 16f877a lib.asm") && run_in(dir, "gplink -c -o rel.hex main.o lib.o");
}

}  // namespace dap_test
