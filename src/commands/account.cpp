#include "commands/command.h"

namespace quillfern::commands {

std::vector<Row> account_commands() { return {}; }

}  // namespace quillfern::commands
