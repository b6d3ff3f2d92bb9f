# Unit tests of the web interface (vitest), run with npm in ui/. They need the interface's
# packages, so they are registered only when the interface is built.
if(QUILLFERN_BUILD_UI)
  include(${CMAKE_SOURCE_DIR}/cmake/node.cmake)
  add_test(NAME ui_unit COMMAND ${QUILLFERN_NPM} test WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/ui)
  set_tests_properties(ui_unit PROPERTIES LABELS "ui" TIMEOUT 300
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${QUILLFERN_NODE_DIR}")
endif()
