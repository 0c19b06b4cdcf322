/*
 * Runs the shared tool command line in report mode and returns its exit code.
 */
#include "tavro_value/tools/value_tools.hpp"

int main(int argc, char** argv) {
  return tavro::value::run_tool(tavro::value::Tool::report, argc, argv);
}
