# The Node.js that the interface's tools run on: the project's own in .tools/node (scripts/deps.sh
# installs it there when the machine's is older than the tools need) before the machine's.
# QUILLFERN_NODE_DIR goes first on the search path of every step and test that runs them, so that
# the tools' own "#!/usr/bin/env node" lines find the same Node.js.
include_guard(GLOBAL)
set(quillfern_node_hints ${CMAKE_SOURCE_DIR}/.tools/node/bin)
find_program(QUILLFERN_NODE node HINTS ${quillfern_node_hints} REQUIRED)
find_program(QUILLFERN_NPM npm HINTS ${quillfern_node_hints} REQUIRED)
get_filename_component(QUILLFERN_NODE_DIR ${QUILLFERN_NODE} DIRECTORY)
