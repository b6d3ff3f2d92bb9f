# Sourced by the scripts: puts the project's own Node.js (see deps.sh), when it has one, first on
# the search path, so that npm, vite and the test runners all use it.
quillfern_node_bin="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/.tools/node/bin"
if [ -x "$quillfern_node_bin/node" ]; then
  case ":$PATH:" in
    *":$quillfern_node_bin:"*) ;;
    *) export PATH="$quillfern_node_bin:$PATH" ;;
  esac
fi
unset quillfern_node_bin
