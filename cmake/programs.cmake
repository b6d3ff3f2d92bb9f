# The programs on top of the library: the browser host (always) and the desktop window program
# (with QUILLFERN_BUILD_WINDOW; the only target that links GTK and WebKitGTK).

pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
file(GLOB browser_host_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/browser_host/*.cpp)
add_executable(quillfern-browser-host ${browser_host_sources})
target_link_libraries(quillfern-browser-host PRIVATE quillfern_proxy_client_lib PkgConfig::HTTPLIB)

if(QUILLFERN_BUILD_WINDOW)
  pkg_check_modules(WINDOW_TOOLKIT REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
  # The window itself, shared by the agent and the desktop tests' window probe.
  file(GLOB window_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/host/gtk/*.cpp)
  add_library(quillfern_window STATIC ${window_sources})
  target_link_libraries(quillfern_window PUBLIC quillfern_proxy_client_lib PkgConfig::WINDOW_TOOLKIT)
  add_executable(quillfern-agent src/main.cpp)
  target_link_libraries(quillfern-agent PRIVATE quillfern_window)
endif()
