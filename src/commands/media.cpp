#include "commands/command.h"

namespace quillfern::commands {

std::vector<Row> media_commands() { return {}; }

}  // namespace quillfern::commands
