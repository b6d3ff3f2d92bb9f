#include "commands/command.h"

namespace quillfern::commands {

std::vector<Row> queue_commands() { return {}; }

}  // namespace quillfern::commands
