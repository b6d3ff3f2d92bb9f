# The keyring suite runs test_keyring inside a private session bus with gnome-keyring serving
# the Secret Service. The daemon gets a home of its own and a throwaway password: with an empty
# one it does not create a login keyring, and the user's own keyring stays untouched. The tests
# that lock the keyring unlock it again with that password.
find_program(DBUS_RUN_SESSION dbus-run-session)
find_program(GNOME_KEYRING_DAEMON gnome-keyring-daemon)
if(TARGET test_keyring AND DBUS_RUN_SESSION AND GNOME_KEYRING_DAEMON)
  add_test(NAME keyring_secret_service
    COMMAND ${DBUS_RUN_SESSION} -- sh -c [[
d=$(mktemp -d) || exit 1
trap 'rm -rf "$d"' EXIT
export HOME="$d" XDG_DATA_HOME="$d/data" QUILLFERN_KEYRING_PASSWORD=quillfern-keyring-test
printf %s "$QUILLFERN_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
"$0"
]] $<TARGET_FILE:test_keyring>)
  # The desktop keyring library keeps allocations for the life of the process (its service proxy,
  # the locked collection it reopened), which the leak checker of the sanitizer build reports.
  set_tests_properties(keyring_secret_service PROPERTIES LABELS "cpp" TIMEOUT 300 ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
endif()
