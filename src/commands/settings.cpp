#include "commands/command.h"

namespace quillfern::commands {

std::vector<Row> settings_commands() { return {}; }

}  // namespace quillfern::commands
