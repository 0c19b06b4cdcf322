#pragma once
// The command lines of value_report and timeline_view.
#include <iosfwd>

namespace tavro::value {

enum class Tool { report, timeline };

// Exit codes: 0 written, 1 an events file or the page could not be read or written, 2 bad options.
int run_tool(Tool tool, int argc, char** argv);
int run_tool(Tool tool, int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace tavro::value
