/*
 * Entry point that passes the arguments to the sample-data program and returns its exit code.
 */
#include "tavro_demo_data/demo_data.hpp"

int main(int argc, char** argv) { return tavro::demo_data::main(argc, argv); }
