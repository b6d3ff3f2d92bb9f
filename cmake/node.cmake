# The Node.js that the interface's tools run on: the project's own in .tools/node (scripts/deps.sh
# installs it there when the machine's is older than the tools need) before the machine's.
# QUILLFERN_NODE_DIR goes first on the search path of every step and test that runs them, so that
# the tools' own "#!/usr/bin/env node" lines find the same Node.js. It is a folder of the build
# holding links to node, npm and npx only: when the Node.js sits in /usr/bin, putting that folder
# first would hand the tests every program of the machine, past the test run's own search path.
include_guard(GLOBAL)
set(quillfern_node_hints ${CMAKE_SOURCE_DIR}/.tools/node/bin)
find_program(QUILLFERN_NODE node HINTS ${quillfern_node_hints} REQUIRED)
find_program(QUILLFERN_NPM npm HINTS ${quillfern_node_hints} REQUIRED)
get_filename_component(quillfern_node_found_dir ${QUILLFERN_NODE} DIRECTORY)
set(QUILLFERN_NODE_DIR ${CMAKE_BINARY_DIR}/node-bin)
file(MAKE_DIRECTORY ${QUILLFERN_NODE_DIR})
foreach(tool node npm npx)
  if(EXISTS ${quillfern_node_found_dir}/${tool})
    file(CREATE_LINK ${quillfern_node_found_dir}/${tool} ${QUILLFERN_NODE_DIR}/${tool} SYMBOLIC)
  endif()
endforeach()
