# The web interface compiled into the library. The asset embedder (a small build tool) compresses
# every file of the interface's build output with Brotli and writes a C++ table with the CSP hash
# sources. With QUILLFERN_BUILD_UI the interface is built with npm (vite) first, into the build
# folder, and rebuilt whenever a file of ui/ changes; without it (the sanitizer build) a small
# placeholder page is embedded so that the library still builds and links.
#
# The same tool compiles in the page bridge's scripts (src/host/page/) as plain text, which
# host/page_scripts.cpp joins into the script each page gets. They are ours, not npm's output, so
# they are embedded with or without the interface build.

add_executable(asset_embedder tools/asset_embedder/asset_embedder.cpp)
target_include_directories(asset_embedder PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(asset_embedder PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)

set(QUILLFERN_ASSETS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)

if(QUILLFERN_BUILD_UI)
  include(${CMAKE_SOURCE_DIR}/cmake/node.cmake)
  set(ui_dir ${CMAKE_SOURCE_DIR}/ui)
  if(NOT EXISTS ${ui_dir}/node_modules/.bin/vite)
    message(FATAL_ERROR "ui/node_modules is missing: run scripts/deps.sh (or npm ci in ui/) first, "
                        "or configure with -DQUILLFERN_BUILD_UI=OFF")
  endif()
  file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS ${ui_dir}/src/* ${ui_dir}/public/*)
  file(GLOB ui_configs CONFIGURE_DEPENDS ${ui_dir}/*.ts ${ui_dir}/*.json ${ui_dir}/index.html)
  set(ui_dist ${CMAKE_BINARY_DIR}/ui-dist)
  set(ui_stamp ${CMAKE_BINARY_DIR}/ui-dist.stamp)
  add_custom_command(
    OUTPUT ${ui_stamp}
    COMMAND ${CMAKE_COMMAND} -E env --modify PATH=path_list_prepend:${QUILLFERN_NODE_DIR}
            ${QUILLFERN_NPM} run --silent build -- --outDir ${ui_dist} --emptyOutDir --logLevel warn
    COMMAND ${CMAKE_COMMAND} -E touch ${ui_stamp}
    WORKING_DIRECTORY ${ui_dir}
    DEPENDS ${ui_inputs} ${ui_configs}
    COMMENT "Building the web interface"
    VERBATIM)
  set(assets_input ${ui_dist})
  set(assets_depends ${ui_stamp})
else()
  set(assets_input ${CMAKE_SOURCE_DIR}/tools/asset_embedder/placeholder)
  file(GLOB_RECURSE assets_depends CONFIGURE_DEPENDS ${assets_input}/*)
endif()

add_custom_command(
  OUTPUT ${QUILLFERN_ASSETS_CPP}
  COMMAND asset_embedder ${assets_input} ${QUILLFERN_ASSETS_CPP}
  DEPENDS asset_embedder ${assets_depends}
  COMMENT "Embedding the web interface"
  VERBATIM)
target_sources(quillfern_proxy_client_lib PRIVATE ${QUILLFERN_ASSETS_CPP})

set(page_dir ${CMAKE_SOURCE_DIR}/src/host/page)
set(QUILLFERN_PAGE_FILES_CPP ${CMAKE_BINARY_DIR}/generated/page_files.cpp)
add_custom_command(
  OUTPUT ${QUILLFERN_PAGE_FILES_CPP}
  COMMAND asset_embedder --texts ${QUILLFERN_PAGE_FILES_CPP} quillfern::host::page_files
          kBridge=${page_dir}/bridge.js
          kWebKitTransport=${page_dir}/transport_webkit.js
          kHttpTransport=${page_dir}/transport_http.js
  DEPENDS asset_embedder ${page_dir}/bridge.js ${page_dir}/transport_webkit.js ${page_dir}/transport_http.js
  COMMENT "Embedding the page bridge"
  VERBATIM)
target_sources(quillfern_proxy_client_lib PRIVATE ${QUILLFERN_PAGE_FILES_CPP})
