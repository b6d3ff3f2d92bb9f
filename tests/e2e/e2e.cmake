# End-to-end suites (label "e2e"): the embedded interface in Chromium through the browser host,
# and the real window under a virtual display. Each runs with its own temporary HOME.

include(${CMAKE_SOURCE_DIR}/cmake/node.cmake)
add_test(NAME e2e_browser_host
         COMMAND ${QUILLFERN_NODE} --test --test-reporter=tap ${CMAKE_CURRENT_LIST_DIR}/browser_host.test.mjs)
set_tests_properties(e2e_browser_host PROPERTIES
  LABELS e2e
  TIMEOUT 240
  ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${QUILLFERN_NODE_DIR}"
  ENVIRONMENT "QUILLFERN_BROWSER_HOST=$<TARGET_FILE:quillfern-browser-host>;QUILLFERN_UI_DIR=${CMAKE_SOURCE_DIR}/ui")

if(QUILLFERN_BUILD_WINDOW)
  pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
  add_executable(x11_close_window ${CMAKE_CURRENT_LIST_DIR}/x11_close_window.c)
  target_link_libraries(x11_close_window PRIVATE PkgConfig::X11)
  pkg_check_modules(DRAG_SOURCE REQUIRED IMPORTED_TARGET gtk+-3.0 x11 xtst)
  add_executable(x11_drag_files ${CMAKE_CURRENT_LIST_DIR}/x11_drag_files.c)
  target_link_libraries(x11_drag_files PRIVATE PkgConfig::DRAG_SOURCE)
  add_executable(x11_watch_maps ${CMAKE_CURRENT_LIST_DIR}/x11_watch_maps.c)
  target_link_libraries(x11_watch_maps PRIVATE PkgConfig::X11)
  # The suites on a virtual display run one at a time (RESOURCE_LOCK virtual_display): the test
  # run starts two tests per core, and each of these brings its own X server and window.
  add_test(NAME e2e_desktop_smoke
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/desktop_smoke.sh $<TARGET_FILE:quillfern-agent>
                   $<TARGET_FILE:x11_close_window> $<TARGET_FILE:x11_drag_files> ${CMAKE_BINARY_DIR}/test-artifacts
                   $<TARGET_FILE:x11_watch_maps>)
  set_tests_properties(e2e_desktop_smoke PROPERTIES LABELS e2e TIMEOUT 180 RESOURCE_LOCK virtual_display)

  # The main road in the real window: a dropped clip encoded and uploaded to the fake cloud.
  add_executable(x11_pointer ${CMAKE_CURRENT_LIST_DIR}/x11_pointer.c)
  target_link_libraries(x11_pointer PRIVATE PkgConfig::DRAG_SOURCE)
  add_test(NAME e2e_window_main_road
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_main_road.sh $<TARGET_FILE:quillfern-agent>
                   $<TARGET_FILE:quillfern-fake-cloud> $<TARGET_FILE:x11_close_window> $<TARGET_FILE:x11_drag_files>
                   $<TARGET_FILE:x11_pointer> ${CMAKE_BINARY_DIR}/test-artifacts/real-window)
  set_tests_properties(e2e_window_main_road PROPERTIES LABELS e2e TIMEOUT 600 RESOURCE_LOCK virtual_display)

  # The shell in the real window, signed out and signed in, at its first size and at its minimum:
  # pictures kept, the time to the first frame with data printed.
  add_executable(x11_resize_window ${CMAKE_CURRENT_LIST_DIR}/x11_resize_window.c)
  target_link_libraries(x11_resize_window PRIVATE PkgConfig::X11)
  add_test(NAME e2e_desktop_shell
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/desktop_shell.sh $<TARGET_FILE:quillfern-agent>
                   $<TARGET_FILE:quillfern-fake-cloud> $<TARGET_FILE:x11_close_window> $<TARGET_FILE:x11_resize_window>
                   $<TARGET_FILE:x11_pointer> ${CMAKE_BINARY_DIR}/test-artifacts/real-window)
  set_tests_properties(e2e_desktop_shell PROPERTIES LABELS e2e TIMEOUT 600 RESOURCE_LOCK virtual_display)

  # What the toolkit draws and holds for the page: a drop-down's pop-up list in the dark theme,
  # the debug log copied to the X clipboard (read back with xclip).
  add_test(NAME e2e_window_toolkit
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_toolkit.sh $<TARGET_FILE:quillfern-agent>
                   $<TARGET_FILE:quillfern-fake-cloud> $<TARGET_FILE:x11_close_window> $<TARGET_FILE:x11_pointer>
                   $<TARGET_FILE:x11_watch_maps> ${CMAKE_BINARY_DIR}/test-artifacts/real-window)
  set_tests_properties(e2e_window_toolkit PROPERTIES LABELS e2e TIMEOUT 300 RESOURCE_LOCK virtual_display)

  # A second start on a data folder in use: the refusal's dialog is dark and titled.
  add_test(NAME e2e_window_second_start
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_second_start.sh $<TARGET_FILE:quillfern-agent>
                   $<TARGET_FILE:x11_close_window> ${CMAKE_BINARY_DIR}/test-artifacts/real-window)
  set_tests_properties(e2e_window_second_start PROPERTIES LABELS e2e TIMEOUT 120 RESOURCE_LOCK virtual_display)

  # The demo script on a kept profile whose agent runs: it stops with the agent's own text before
  # it changes anything.
  add_test(NAME e2e_demo_profile_lock
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/demo_profile_lock.sh $<TARGET_FILE:quillfern-agent>)
  set_tests_properties(e2e_demo_profile_lock PROPERTIES LABELS e2e TIMEOUT 60)

  # The real window showing test pages under the interface's own policy.
  add_executable(quillfern-window-probe ${CMAKE_CURRENT_LIST_DIR}/window_probe.cpp)
  target_link_libraries(quillfern-window-probe PRIVATE quillfern_window)
  add_test(NAME e2e_window_policy
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/window_policy.sh $<TARGET_FILE:quillfern-window-probe>
                   ${CMAKE_CURRENT_LIST_DIR}/window_pages)
  set_tests_properties(e2e_window_policy PROPERTIES LABELS e2e TIMEOUT 120 RESOURCE_LOCK virtual_display)
endif()

# The settings and account commands through the browser host's /ipc against the fake cloud.
add_test(NAME e2e_account_ipc
         COMMAND ${QUILLFERN_NODE} --test --test-reporter=tap ${CMAKE_CURRENT_LIST_DIR}/account_ipc.test.mjs)
set_tests_properties(e2e_account_ipc PROPERTIES
  LABELS e2e
  TIMEOUT 240
  ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${QUILLFERN_NODE_DIR}"
  ENVIRONMENT "QUILLFERN_BROWSER_HOST=$<TARGET_FILE:quillfern-browser-host>;QUILLFERN_FAKE_CLOUD=$<TARGET_FILE:quillfern-fake-cloud>")

# The interface in Chromium through the browser host, with the real core and the fake cloud: the
# shell, the views and the download commands over /ipc; the main road with the real ffmpeg
# (adding, the queue views, the upload dialog) and the download side (media, share links, the
# download queue). One test at a time in each suite: every test starts its own tools, and a
# shared machine keeps the timings of the views' test honest.
set(quillfern_browser_suite_env
    "QUILLFERN_BROWSER_HOST=$<TARGET_FILE:quillfern-browser-host>"
    "QUILLFERN_FAKE_CLOUD=$<TARGET_FILE:quillfern-fake-cloud>"
    "QUILLFERN_UI_DIR=${CMAKE_SOURCE_DIR}/ui"
    "QUILLFERN_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts/browser")
foreach(suite shell views downloads flows media queues)
  add_test(NAME e2e_${suite}
           COMMAND ${QUILLFERN_NODE} --test --test-reporter=tap --test-concurrency=1 ${CMAKE_CURRENT_LIST_DIR}/${suite}.test.mjs)
  set_tests_properties(e2e_${suite} PROPERTIES
    LABELS e2e
    TIMEOUT 900
    ENVIRONMENT_MODIFICATION "PATH=path_list_prepend:${QUILLFERN_NODE_DIR}"
    ENVIRONMENT "${quillfern_browser_suite_env}")
endforeach()
