#include "commands/command.h"

namespace quillfern::commands {

std::vector<Row> download_commands() { return {}; }

}  // namespace quillfern::commands
