/*
 * Program entry: passes the arguments and this build's front ends to main_entry.
 */
#include "installer_gui/entry.hpp"
#include "installer_gui/ui.hpp"

int main(int argc, char** argv) {
  return tavro::installer::main_entry(argc, argv, tavro::installer::ui_frontends());
}
