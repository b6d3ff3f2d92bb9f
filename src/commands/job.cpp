#include "commands/command.h"

namespace quillfern::commands {

std::vector<Row> job_commands() { return {}; }

}  // namespace quillfern::commands
