/*
 * Runs the application object and returns its exit code.
 */
#include "start/application.h"

int main(int argc, char** argv) { return CDOVEREApp().run(argc, argv); }
