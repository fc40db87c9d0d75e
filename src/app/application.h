#pragma once
// The application object: reads the command line, prepares the platform and runs the main
// window until it closes.

#include <QStringList>

#include "app/main_window.h"

struct CommandLine {
  StartOptions start;
  bool trace = false;
};

class CDOVEREApp {
public:
  // Parses the options (after Qt has taken its own). Prints help or version and sets
  // exit_code when the program should end at once.
  static bool parse(const QStringList& arguments, CommandLine* line, int* exit_code);
  int run(int argc, char** argv);
};
