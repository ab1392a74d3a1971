// The help texts of tarvik.
#pragma once

#include <string>

namespace tvk::tool {

std::string tool_help();
// nullptr for a name that is not a command.
const char *command_help(const std::string &command);

// The platform's lines of the --port option (platform file).
const char *port_help_lines();

}  // namespace tvk::tool
