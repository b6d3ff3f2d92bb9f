/*
 * Checks how AppSettings, its nested Account and two enumerations turn into JSON and back, and
 * which cache folder the defaults take from the environment. There are two ways in: deserialize
 * parses text and ends its errors with a line and column, while deserialize_value takes an already
 * parsed nlohmann value and reports faults without a position. Messages are compared word for
 * word, so a change of wording, of field order or of the point where a fault is noticed fails
 * here. defaults() depends on environment variables, so tests that compare its folder set them
 * before the call.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "settings.h"
#include "support/test_support.h"

namespace quillfern {
namespace {

using test::ScopedEnv;

// The seven keys that must be present, in field order.
const std::string kRequired =
    "\"api_endpoint\":\"https://svc.example\",\"default_project_id\":\"p1\","
    "\"max_concurrent_jobs\":3,\"cache_directory\":\"/c\",\"cache_max_size_gb\":10,"
    "\"hardware_encoder\":\"Nvenc\",\"auto_detect_hardware\":false";

// Puts more after the required keys. The comma goes in only when more is non-empty, as JSON allows
// no trailing comma. more must be bare members without braces, such as "user_name":null.
std::string with_required(const std::string& more) {
  return "{" + kRequired + (more.empty() ? "" : "," + more) + "}";
}

// Gives "ok" for a text that reads, so a case that should fail but doesn't shows up as a mismatch
// with its expected message.
std::string read_error(std::string_view text) {
  auto r = AppSettings::deserialize(text);
  return r ? "ok" : r.error();
}

// native() is compared because path equality works element by element and would accept a doubled
// separator. The raw text shows that /data/local and /data/local/ both lead to exactly one slash
// before the appended folder.
TEST(AppSettingsDefaults, CacheFolderUnderLocalAppData) {
  ScopedEnv local("LOCALAPPDATA", "/data/local");
  auto s = AppSettings::defaults();
  EXPECT_EQ(s.cache_directory.native(), "/data/local/QuillfernProxy/cache");
  ScopedEnv trailing("LOCALAPPDATA", "/data/local/");
  EXPECT_EQ(AppSettings::defaults().cache_directory.native(), "/data/local/QuillfernProxy/cache");
}

// LOCALAPPDATA wins when it is usable and XDG_CACHE_HOME serves otherwise, so a value inherited
// from the machine running the test has to be cleared first.
TEST(AppSettingsDefaults, CacheFolderWithoutLocalAppData) {
  ScopedEnv local("LOCALAPPDATA", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", "/home/u/.cache");
  EXPECT_EQ(AppSettings::defaults().cache_directory.native(), "/home/u/.cache/QuillfernProxy/cache");
  // The byte 0xff cannot occur in UTF-8, so this value counts as absent and the folder is again
  // taken from XDG_CACHE_HOME.
  ScopedEnv bad("LOCALAPPDATA", "/data/\xff");
  EXPECT_EQ(AppSettings::defaults().cache_directory.native(), "/home/u/.cache/QuillfernProxy/cache");
}

// Comparing the whole text fixes the key order, the compact spacing and the way absence is
// written: empty optionals appear as null and accounts as [], with no key left out. api_key is a
// plain string, so its empty default is "" and not null.
TEST(AppSettingsDefaults, WrittenText) {
  ScopedEnv local("LOCALAPPDATA", "/L");
  auto text = AppSettings::defaults().serialize();
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text,
            "{\"api_endpoint\":\"https://api.quillfern.example\",\"api_key\":\"\","
            "\"default_project_id\":\"\",\"max_concurrent_jobs\":2,"
            "\"cache_directory\":\"/L/QuillfernProxy/cache\",\"cache_max_size_gb\":50,"
            "\"hardware_encoder\":\"None\",\"auto_detect_hardware\":true,"
            "\"default_process_with_azure\":false,\"last_used_project_id\":null,"
            "\"save_proxy_locally\":false,\"proxy_save_location\":\"SameAsSource\","
            "\"custom_proxy_folder\":null,\"user_name\":null,\"user_email\":null,"
            "\"user_avatar\":null,\"show_debug_logs\":false,\"active_account_id\":null,"
            "\"accounts\":[]}");
}

// Changes the fields whose writing has a rule: a quote in api_key that needs escaping, a non-ASCII
// path, both enumerations away from their defaults, and accounts with and without a permission.
TEST(AppSettingsJson, RoundTripOfAFullRecord) {
  AppSettings s = AppSettings::defaults();
  s.api_key = "tok\"en";
  s.hardware_encoder = HardwareEncoder::VideoToolbox;
  s.proxy_save_location = ProxySaveLocation::Custom;
  s.custom_proxy_folder = std::filesystem::path("/proxies/é");
  s.user_name = "Ana";
  s.active_account_id = "acc1";
  s.accounts = {Account{"acc1", "First", "admin"}, Account{"acc2", "Second", std::nullopt}};
  auto text = s.serialize();
  ASSERT_TRUE(text);
  // rfind starting at position 0 can match only at the beginning, so this is a starts-with test.
  EXPECT_EQ(text->rfind("{\"api_endpoint\":", 0), 0u);
  const std::string tail =
      "\"accounts\":[{\"id\":\"acc1\",\"name\":\"First\",\"permission\":\"admin\"},"
      "{\"id\":\"acc2\",\"name\":\"Second\",\"permission\":null}]}";
  EXPECT_EQ(text->substr(text->size() - tail.size()), tail);
  auto back = AppSettings::deserialize(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
}

// The required values differ from those of defaults(): 3 jobs against 2, 10 GB against 50, Nvenc
// against None, false against true. A reader that kept a default instead of the given value is
// therefore caught.
TEST(AppSettingsJson, OnlyRequiredKeys) {
  auto s = AppSettings::deserialize(with_required(""));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->api_endpoint, "https://svc.example");
  EXPECT_EQ(s->default_project_id, "p1");
  EXPECT_EQ(s->max_concurrent_jobs, 3u);
  EXPECT_EQ(s->cache_directory, std::filesystem::path("/c"));
  EXPECT_EQ(s->cache_max_size_gb, 10u);
  EXPECT_EQ(s->hardware_encoder, HardwareEncoder::Nvenc);
  EXPECT_FALSE(s->auto_detect_hardware);
  EXPECT_EQ(s->api_key, "");
  EXPECT_FALSE(s->default_process_with_azure);
  EXPECT_FALSE(s->save_proxy_locally);
  EXPECT_FALSE(s->show_debug_logs);
  EXPECT_EQ(s->proxy_save_location, ProxySaveLocation::SameAsSource);
  EXPECT_FALSE(s->last_used_project_id);
  EXPECT_FALSE(s->custom_proxy_folder);
  EXPECT_FALSE(s->user_name);
  EXPECT_FALSE(s->user_email);
  EXPECT_FALSE(s->user_avatar);
  EXPECT_FALSE(s->active_account_id);
  EXPECT_TRUE(s->accounts.empty());
}

// A missing field is noticed at the closing brace, so {} gives column 2. A bad value is placed at
// its last character: in {"api_key":null} the null fills columns 12 to 15. A repeated field is
// placed at the closing quote of the second key, before its value is read.
TEST(AppSettingsJson, ObjectFormRules) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Of several missing fields the first in field order is named, whatever the order of the keys:
  // the second case lacks cache_directory and hardware_encoder and reports the former.
  // process_with_azure fills the same field as default_process_with_azure, so the pair is a
  // duplicate in either order, reported under the longer name.
  const std::vector<Case> cases = {
      {"{}", "missing field `api_endpoint` at line 1 column 2"},
      {"{\"api_endpoint\":\"a\",\"default_project_id\":\"p\",\"max_concurrent_jobs\":1,"
       "\"cache_max_size_gb\":1,\"auto_detect_hardware\":true}",
       "missing field `cache_directory` at line 1 column 119"},
      {"{\"auto_detect_hardware\":true,\"hardware_encoder\":\"Qsv\",\"cache_max_size_gb\":1,"
       "\"cache_directory\":\"c\",\"max_concurrent_jobs\":1,\"api_endpoint\":\"a\"}",
       "missing field `default_project_id` at line 1 column 141"},
      {"{\"process_with_azure\":true,\"default_process_with_azure\":false}",
       "duplicate field `default_process_with_azure` at line 1 column 55"},
      {"{\"default_process_with_azure\":false,\"process_with_azure\":true}",
       "duplicate field `default_process_with_azure` at line 1 column 56"},
      {"{\"api_key\":null}", "invalid type: null, expected a string at line 1 column 15"},
      {"{\"accounts\":null}", "invalid type: null, expected a sequence at line 1 column 16"},
      {"{\"hardware_encoder\":null}",
       "invalid type: null, expected enum HardwareEncoder at line 1 column 24"},
      {"{\"hardware_encoder\":\"nvenc\"}",
       "unknown variant `nvenc`, expected one of `Nvenc`, `Qsv`, `VideoToolbox`, `None` at line 1 "
       "column 27"},
      {"{\"proxy_save_location\":\"custom\"}",
       "unknown variant `custom`, expected `SameAsSource` or `Custom` at line 1 column 31"},
      {"{\"max_concurrent_jobs\":-1}",
       "invalid value: integer `-1`, expected usize at line 1 column 25"},
      {"{\"max_concurrent_jobs\":1.5}",
       "invalid type: floating point `1.5`, expected usize at line 1 column 26"},
      {"{\"cache_max_size_gb\":-1}", "invalid value: integer `-1`, expected u64 at line 1 column 23"},
      {"{\"accounts\":[{\"id\":\"a\"}]}", "missing field `name` at line 1 column 23"},
      {"{\"accounts\":[[]]}",
       "invalid length 0, expected struct Account with 3 elements at line 1 column 15"},
      {"{\"accounts\":[[\"a\"]]}",
       "invalid length 1, expected struct Account with 3 elements at line 1 column 18"},
      {"{\"accounts\":[[\"a\",\"b\",null,1]]}", "trailing characters at line 1 column 28"},
      {"{\"accounts\":[5]}", "invalid type: integer `5`, expected struct Account at line 1 column 14"},
      {"\"settings\"",
       "invalid type: string \"settings\", expected struct AppSettings at line 1 column 10"},
      {with_required("") + " x", "trailing characters at line 1 column 192"},
  };
  // The last case depends on the length of kRequired: the object takes 190 characters, a space
  // follows, and x stands at column 192. Editing kRequired moves that number.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.expected) << c.input;
}

TEST(AppSettingsJson, AcceptedValues) {
  auto alias = AppSettings::deserialize(with_required("\"process_with_azure\":true"));
  ASSERT_TRUE(alias) << alias.error();
  EXPECT_TRUE(alias->default_process_with_azure);

  // Unknown keys are skipped together with their nested values. Key matching is case-sensitive, so
  // Api_Key is unknown and api_key stays empty. An explicit null leaves an optional field as empty
  // as a missing key does.
  auto skipped = AppSettings::deserialize(
      with_required("\"theme\":{\"dark\":[1,{\"x\":null}],\"y\":[]},\"user_name\":null,"
                    "\"Api_Key\":\"ignored\""));
  ASSERT_TRUE(skipped) << skipped.error();
  EXPECT_FALSE(skipped->user_name);
  EXPECT_EQ(skipped->api_key, "");

  // A variant may also come as an object with its name as the one key and null as the content.
  auto custom = AppSettings::deserialize(with_required("\"proxy_save_location\":{\"Custom\":null}"));
  ASSERT_TRUE(custom) << custom.error();
  EXPECT_EQ(custom->proxy_save_location, ProxySaveLocation::Custom);

  // Reading sets no lower limits, so code that uses the settings can meet empty strings and a job
  // count of 0.
  auto zero = AppSettings::deserialize(
      "{\"api_endpoint\":\"\",\"default_project_id\":\"\",\"max_concurrent_jobs\":0,"
      "\"cache_directory\":\"\",\"cache_max_size_gb\":0,\"hardware_encoder\":\"None\","
      "\"auto_detect_hardware\":true}");
  ASSERT_TRUE(zero) << zero.error();
  EXPECT_EQ(zero->max_concurrent_jobs, 0u);
  EXPECT_EQ(zero->hardware_encoder, HardwareEncoder::None);
  auto written = zero->serialize();
  ASSERT_TRUE(written);
  // None is a variant with its own word. Written as null it could not be read back, since null is
  // rejected for this field.
  EXPECT_NE(written->find("\"hardware_encoder\":\"None\""), std::string::npos);
}

TEST(AppSettingsJson, SequenceForm) {
  // Position alone decides the field, in the order the object form is written. Index 7 is
  // auto_detect_hardware, the last required one, and index 18 is accounts. The twentieth value
  // belongs to no field and serves the overlong cases.
  const std::vector<std::string> values = {
      "\"https://svc.example\"", "\"key\"", "\"p1\"", "4", "\"/cache\"", "20", "\"Qsv\"", "true",
      "true", "\"last\"", "true", "\"Custom\"", "\"/keep\"", "\"Ana\"", "\"a@x\"", "\"av\"", "true",
      "\"acc\"", "[[\"acc\",\"Acc\"]]", "1"};
  // n must not exceed the 20 entries, as the index is not checked.
  auto array_of = [&](std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += (i ? "," : "") + values[i];
    return s + "]";
  };
  // Eight elements reach through auto_detect_hardware; the eleven fields after it may be missing
  // and take their defaults.
  auto eight = AppSettings::deserialize(array_of(8));
  ASSERT_TRUE(eight) << eight.error();
  EXPECT_EQ(eight->api_key, "key");
  EXPECT_TRUE(eight->auto_detect_hardware);
  EXPECT_FALSE(eight->default_process_with_azure);
  EXPECT_TRUE(eight->accounts.empty());

  auto all = AppSettings::deserialize(array_of(19));
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->proxy_save_location, ProxySaveLocation::Custom);
  ASSERT_EQ(all->accounts.size(), 1u);
  EXPECT_EQ(all->accounts[0], (Account{"acc", "Acc", std::nullopt}));

  struct Short {
    std::size_t length;
    std::string expected;
  };
  // The length in the message is the index of the first required element that is absent, which can
  // differ from the count given. With one element, index 1 is api_key, which may be missing, so
  // reading moves on and stops at index 2, default_project_id.
  for (const Short& c : std::vector<Short>{
           {0, "invalid length 0, expected struct AppSettings with 19 elements at line 1 column 2"},
           {1, "invalid length 2, expected struct AppSettings with 19 elements at line 1 column 23"},
           {2, "invalid length 2, expected struct AppSettings with 19 elements at line 1 column 29"},
           {3, "invalid length 3, expected struct AppSettings with 19 elements at line 1 column 34"},
           {7, "invalid length 7, expected struct AppSettings with 19 elements at line 1 column 54"},
           {20, "trailing characters at line 1 column 138"},
       }) {
    EXPECT_EQ(read_error(array_of(c.length)), c.expected) << c.length;
  }

  // A parsed array knows its size, so the surplus is reported as length 20, where the text reader
  // stops at the first character of the extra element.
  auto parsed = nlohmann::json::parse(array_of(20));
  auto r = AppSettings::deserialize_value(parsed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid length 20, expected fewer elements in array");
}

TEST(AppSettingsJson, FromCommandArgument) {
  using nlohmann::json;
  auto missing = AppSettings::deserialize_value(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "missing field `api_endpoint`");

  // The two names differ, so parsing keeps both, and the clash arises when they are mapped to one
  // field. It is an error even though the values agree.
  auto both = AppSettings::deserialize_value(
      json::parse(with_required("\"process_with_azure\":true,\"default_process_with_azure\":true")));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), "duplicate field `default_process_with_azure`");

  // Keys are visited in sorted order, so api_key is reported before max_concurrent_jobs.
  auto bad = AppSettings::deserialize_value(json{{"max_concurrent_jobs", -1}, {"api_key", 5}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string");

  auto ok = AppSettings::deserialize_value(json::parse(with_required("\"user_email\":\"e@x\"")));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->user_email, "e@x");

  auto number = AppSettings::deserialize_value(json(5));
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error(), "invalid type: integer `5`, expected struct AppSettings");
}

// An Account on its own follows the rules it has inside accounts. permission is the one field that
// may be missing, in the array as in the object, and it is still written as null when empty.
TEST(AccountJson, Forms) {
  auto two = Account::deserialize("[\"id1\",\"Name\"]");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, (Account{"id1", "Name", std::nullopt}));
  auto obj = Account::deserialize("{\"name\":\"N\",\"id\":\"i\",\"permission\":\"edit\",\"x\":1}");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(*obj, (Account{"i", "N", "edit"}));
  EXPECT_EQ(Account::deserialize("{}").error(), "missing field `id` at line 1 column 2");
  EXPECT_EQ(Account::deserialize("{\"id\":\"i\"}").error(), "missing field `name` at line 1 column 10");
  EXPECT_EQ(Account::deserialize("{\"id\":\"i\",\"id\":\"j\"}").error(),
            "duplicate field `id` at line 1 column 14");
  EXPECT_EQ(Account::deserialize("true").error(),
            "invalid type: boolean `true`, expected struct Account at line 1 column 4");
  EXPECT_EQ(*(Account{"i", "N", std::nullopt}.serialize()),
            "{\"id\":\"i\",\"name\":\"N\",\"permission\":null}");
}

// The log words are spelled as in the JSON form, capitals included.
TEST(EnumerationForms, LogTexts) {
  EXPECT_EQ(log_form(HardwareEncoder::Nvenc), "Nvenc");
  EXPECT_EQ(log_form(HardwareEncoder::Qsv), "Qsv");
  EXPECT_EQ(log_form(HardwareEncoder::VideoToolbox), "VideoToolbox");
  EXPECT_EQ(log_form(HardwareEncoder::None), "None");
  EXPECT_EQ(log_form(ProxySaveLocation::SameAsSource), "SameAsSource");
  EXPECT_EQ(log_form(ProxySaveLocation::Custom), "Custom");
}

}  // namespace
}  // namespace quillfern
