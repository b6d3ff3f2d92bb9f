# The credential-store tests against a real Secret Service: a private D-Bus session with
# gnome-keyring holding an unlocked collection. The tests skip themselves when none answers.
find_program(DBUS_RUN_SESSION dbus-run-session)
find_program(GNOME_KEYRING_DAEMON gnome-keyring-daemon)
if(DBUS_RUN_SESSION AND GNOME_KEYRING_DAEMON AND TARGET test_platform)
  add_test(NAME platform_secret_service
    COMMAND ${CMAKE_COMMAND} -E env QUILLFERN_PRIVATE_SECRET_SERVICE=1 ${DBUS_RUN_SESSION} -- bash -c
      "echo | ${GNOME_KEYRING_DAEMON} --unlock --components=secrets >/dev/null 2>&1; exec \"$0\" --gtest_filter='SecretService.*'"
      $<TARGET_FILE:test_platform>)
  set_tests_properties(platform_secret_service PROPERTIES LABELS "cpp" TIMEOUT 120)
endif()
