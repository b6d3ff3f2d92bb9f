// The window's permissions on the host's own commands and the scopes of opening with the system.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/permissions.h"
#include "recording_backend.h"

namespace quillfern::host {
namespace {

using test::TestHost;

TEST(Permissions, ResolvedListHasTheGrantedCommandsOfEachGroup) {
  // The keys are grouped by the part between "plugin:" and the bar, so a mismatch names the group
  // where a grant was added or lost.
  std::map<std::string, int> per_group;
  std::set<std::string_view> seen;
  for (std::string_view key : allowed_host_commands()) {
    EXPECT_TRUE(seen.insert(key).second) << "listed twice: " << key;
    // Must stop the test on failure, since the next line skips seven characters without looking at
    // them.
    ASSERT_TRUE(key.starts_with("plugin:"));
    // For "plugin:app|version" the bar is at index 10, so three characters are taken from index 7
    // and the group is "app".
    per_group[std::string(key.substr(7, key.find('|') - 7))]++;
  }
  const std::map<std::string, int> expected = {{"app", 7},  {"dialog", 5},  {"event", 4},    {"image", 5},   {"menu", 22},
                                               {"opener", 2}, {"os", 7},    {"path", 8},     {"resources", 1},
                                               {"shell", 1}, {"tray", 11},  {"webview", 4},  {"window", 26}};
  EXPECT_EQ(per_group, expected);
  // The group counts above add up to 103. Granting or removing a command means changing its
  // group's count and this total together.
  EXPECT_EQ(seen.size(), 103u);
}

TEST(Permissions, HostCommandsOutsideTheListAreRejectedByTheAcl) {
  struct Case {
    const char* key;
    bool allowed;
  };
  // A key has to match completely and in its exact case: "plugin:dialog|Open" is refused although
  // "plugin:dialog|open" is granted, and a key without a command after the group is refused as
  // well.
  const std::vector<Case> cases = {
      {"plugin:dialog|open", true},          {"plugin:dialog|message", true},     {"plugin:dialog|confirm", true},
      {"plugin:shell|open", true},           {"plugin:app|version", true},        {"plugin:event|listen", true},
      {"plugin:event|unlisten", true},       {"plugin:opener|open_url", true},    {"plugin:os|platform", true},
      {"plugin:window|title", true},         {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|set_title", false},    {"plugin:window|close", false},      {"plugin:window|set_size", false},
      {"plugin:webview|create_webview", false}, {"plugin:shell|execute", false},  {"plugin:shell|spawn", false},
      {"plugin:shell|kill", false},          {"plugin:shell|stdin_write", false}, {"plugin:opener|open_path", false},
      {"plugin:os|hostname", false},         {"plugin:fs|read_file", false},      {"plugin:dialog|Open", false},
      {"plugin:dialog", false},              {"plugin:", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The default origin has to count as the main window's own content, otherwise the allowed rows
    // would fail here.
    EXPECT_EQ(host_command_allowed(c.key, CallOrigin{}), c.allowed);
    if (!c.allowed) {
      TestHost t;
      // Refused keys also go through the whole dispatcher, to show that the list is really applied
      // there and that the error names the full key.
      Answer a = t.call(c.key);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(Permissions, OnlyTheMainWindowsOwnContentMayCallHostCommands) {
  TestHost t;
  // Both parts of the origin must hold. The two calls below change one part each: first the
  // window's label, then the flag for own content.
  EXPECT_TRUE(t.call("plugin:app|version", {}, CallOrigin{"main", true}).ok);
  Answer other = t.call("plugin:app|version", {}, CallOrigin{"other", true});
  EXPECT_EQ(other.text, "Command plugin:app|version not allowed by ACL");
  Answer remote = t.call("plugin:app|version", {}, CallOrigin{"main", false});
  EXPECT_EQ(remote.text, "Command plugin:app|version not allowed by ACL");
}

// Scopes decide what reaches the system's handler; nothing else is opened.
TEST(Permissions, OpeningChecksTheScopeOfEachCommand) {
  struct Case {
    const char* command;
    const char* key;  // the argument's key
    std::string target;
    const char* error;  // nullptr: opened
  };
  const std::vector<Case> cases = {
      {"plugin:shell|open", "path", "mailto:support@quillfern.example?subject=Help", nullptr},
      {"plugin:shell|open", "path", "https://app.quillfern.example/assets/downloads/quillfern-agent-mac.zip", nullptr},
      {"plugin:shell|open", "path", "http://ab", nullptr},
      {"plugin:shell|open", "path", "tel:123", nullptr},
      {"plugin:shell|open", "path", "file:///etc/passwd", "Not allowed to open url file:///etc/passwd"},
      {"plugin:shell|open", "path", "mailto:", "Not allowed to open url mailto:"},
      {"plugin:shell|open", "path", "mailto:a", "Not allowed to open url mailto:a"},
      {"plugin:shell|open", "path", "https://", "Not allowed to open url https://"},
      {"plugin:shell|open", "path", "tel:+123", "Not allowed to open url tel:+123"},
      {"plugin:shell|open", "path", "javascript:alert(1)", "Not allowed to open url javascript:alert(1)"},
      {"plugin:shell|open", "path", "/usr/bin/xterm", "Not allowed to open url /usr/bin/xterm"},
      {"plugin:shell|open", "path", "https://example.com/\n--arg", "Refused to open an address with control characters"},
      // \w is a Unicode word character: letters of any script and connector punctuation count,
      // other numbers (superscripts) and symbols do not.
      {"plugin:shell|open", "path", "https://über.example/", nullptr},
      {"plugin:shell|open", "path", "mailto:_x@example.com", nullptr},
      {"plugin:shell|open", "path", "https://²x.example/", "Not allowed to open url https://²x.example/"},
      {"plugin:shell|open", "path", "https://~x.example/", "Not allowed to open url https://~x.example/"},
      {"plugin:opener|open_url", "url", "https://example.com/x?y=1", nullptr},
      {"plugin:opener|open_url", "url", "HTTPS://example.com/", nullptr},
      {"plugin:opener|open_url", "url", "mailto:someone@example.com", nullptr},
      {"plugin:opener|open_url", "url", "tel:+15551234", nullptr},
      {"plugin:opener|open_url", "url", "file:///home/user/.ssh/id_rsa", "Not allowed to open url file:///home/user/.ssh/id_rsa"},
      {"plugin:opener|open_url", "url", "ftp://example.com/", "Not allowed to open url ftp://example.com/"},
      {"plugin:opener|open_url", "url", "https:example.com", "Not allowed to open url https:example.com"},
      {"plugin:opener|open_url", "url", "smb://server/share", "Not allowed to open url smb://server/share"},
      {"plugin:opener|open_url", "url", "-https://x", "Not allowed to open url -https://x"},
      {"plugin:opener|open_url", "url", std::string("https://example.com/\x7f"), "Refused to open an address with control characters"},
      {"plugin:opener|open_url", "url", std::string("https://example.com/\xc2\x85"), "Refused to open an address with control characters"},
      {"plugin:opener|open_url", "url", std::string("https://example.com/\xff"), "Refused to open an address with control characters"},
  };
  // The rows with control characters begin with a permitted scheme, so the scope alone would not
  // stop them. Besides the newline they cover DEL, the two-byte form of U+0085 and a byte that is
  // not valid UTF-8; all get the same refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + c.target);
    TestHost t;
    Answer a = t.call(c.command, {{c.key, c.target}});
    if (c.error) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.text, c.error);
      // A refusal must come before the system's handler is reached; an error text alone would not
      // prove that nothing was opened.
      EXPECT_TRUE(t.backend->opened.empty());
    } else {
      EXPECT_TRUE(a.ok) << a.text;
      EXPECT_EQ(a.text, "null");
      EXPECT_EQ(t.backend->opened, std::vector<std::string>{c.target});
    }
  }
}

TEST(Permissions, FailedLaunchIsReportedWithTheHandlersText) {
  TestHost t;
  // Makes the backend report a failed launch, so the address passes the scope and the error comes
  // from the handler.
  t.backend->open_error = "No application is registered as handling this file";
  Answer a = t.call("plugin:opener|open_url", {{"url", "https://example.com/"}});
  EXPECT_EQ(a.text, "Failed to open URL: No application is registered as handling this file");
  // The core's own opening gets the handler's text unchanged and puts its own prefix on it.
  Status s = t.host->open_url("https://example.com/");
  // A prefix added here as well would appear twice once the core has put its own in front.
  EXPECT_EQ(s.error(), "No application is registered as handling this file");
  // The handler is still set to fail, yet the scope's text comes back: open_url checks the scope
  // first, for the core's calls as much as for the page's.
  EXPECT_EQ(t.host->open_url("file:///etc/passwd").error(), "Not allowed to open url file:///etc/passwd");
}

TEST(Permissions, RevealNeedsAnExistingAbsolutePath) {
  TestHost t;
  EXPECT_TRUE(t.call("plugin:opener|reveal_item_in_dir", {{"path", "/tmp"}}).ok);
  // A relative path is refused with the same text as a missing file. It is not resolved against
  // the working directory, where a "tmp" might happen to exist.
  EXPECT_EQ(t.call("plugin:opener|reveal_item_in_dir", {{"path", "tmp"}}).text, "Failed to reveal tmp: no such file or folder");
  EXPECT_EQ(t.call("plugin:opener|reveal_item_in_dir", {{"path", "/no/such/file"}}).text,
            "Failed to reveal /no/such/file: no such file or folder");
  // Only the path that passed both checks reached the backend.
  EXPECT_EQ(t.backend->revealed, std::vector<std::string>{"/tmp"});
}

TEST(Navigation, ThePageNeverLeavesTheAppsOrigin) {
  struct Case {
    const char* url;
    Navigation expected;
  };
  const std::vector<Case> cases = {
      {"quillfern://localhost", Navigation::Allow},
      {"quillfern://localhost/", Navigation::Allow},
      {"quillfern://localhost/settings?x=1#top", Navigation::Allow},
      {"quillfern://localhost.evil.example/", Navigation::Refuse},
      {"quillfern://localhost@evil.example/", Navigation::Refuse},
      {"quillfern://other/", Navigation::Refuse},
      {"https://app.quillfern.example/projects/1/media/2", Navigation::OpenExternally},
      {"http://example.com/", Navigation::OpenExternally},
      {"mailto:support@quillfern.example", Navigation::OpenExternally},
      {"tel:123", Navigation::OpenExternally},
      {"file:///etc/passwd", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
      {"data:text/html,<script>alert(1)</script>", Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse},
      {"blob:quillfern://localhost/1234", Navigation::Refuse},
      {"https://example.com/\r\nX", Navigation::Refuse},
      {"", Navigation::Refuse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // The origin is passed in as a parameter without a trailing slash, which is why the bare
    // origin in the first row has to match too.
    EXPECT_EQ(classify_navigation(c.url, "quillfern://localhost"), c.expected);
  }
}

}  // namespace
}  // namespace quillfern::host
