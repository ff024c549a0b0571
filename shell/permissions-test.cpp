/*
 * Checks the permission rules from the outside, by calling them with literal commands, callers and
 * addresses. The first test varies command and arguments while the caller stays the permitted one;
 * the second does the reverse, so a refusal can be traced to one cause. The third compares mailto
 * addresses before and after filtering. The cases are plain tables, so a new rule mostly needs a
 * new row.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

using tessel::json::Json;
using tessel::shell::refusal;

namespace {

// One call from the permitted page and whether it should go through.
struct Case {
  const char* command;
  const char* args;  // JSON text
  bool allowed;
};

// Rows come in near misses around each allowed call: one argument too many, a string in place of
// the list, a path in front of the program name, a hyphen where the command has an underscore.
// They pin the match as exact, so loosening a comparison to a prefix or a substring makes a row
// fail.
TEST(PermissionsTest, GrantsOnlyTheTableWithItsScopes) {
  const Case cases[] = {
      {"exit_app", "{}", true},
      {"spawn", R"({"program":"kestrel","args":["serve"]})", true},
      {"spawn", R"({"program":"kestrel","args":[]})", false},
      {"spawn", R"({"program":"kestrel","args":["serve","--x"]})", false},
      {"spawn", R"({"program":"kestrel","args":["photo-save"]})", false},
      {"spawn", R"({"program":"kestrel","args":"serve"})", false},
      {"spawn", R"({"program":"kestrel"})", false},
      {"spawn", R"({"program":"/bin/sh","args":["serve"]})", false},
      {"spawn", R"({"program":"../kestrel","args":["serve"]})", false},
      {"spawn", "null", false},
      {"child-write", R"({"pid":1,"data":"x"})", true},
      {"child-kill", R"({"pid":1})", true},
      {"dialog-open", "{}", true},
      {"window-start-drag", "{}", true},
      {"window-toggle-maximize", "{}", true},
      {"open-url", R"({"url":"https://example.com/x"})", true},
      {"open-url", R"({"url":"http://example.com"})", true},
      {"open-url", R"({"url":"mailto:a@example.com"})", true},
      {"open-url", R"({"url":"tel:123"})", true},
      {"open-url", R"({"url":"mailto:a@example.com","app":"Mail"})", true},
      {"open-url", R"({"url":"https://example.com","app":"Mail"})", false},
      {"open-url", R"({"url":"mailto:a@example.com","app":"Terminal"})", false},
      {"open-url", R"({"url":"file:///etc/passwd"})", false},
      {"open-url", R"({"url":"/home/user/clip.mov"})", false},
      {"open-url", R"j({"url":"javascript:alert(1)"})j", false},
      {"open-url", R"({"url":42})", false},
      {"dialog-save", "{}", false},
      {"window-close", "{}", false},
      {"window-set-title", "{}", false},
      {"execute", R"({"program":"kestrel","args":["serve"]})", false},
      {"exit-app", "{}", false},
      {"", "{}", false},
  };
  for (const Case& c : cases) {
    auto result = refusal("main", "tessel://app", c.command, Json::parse(c.args));
    // An empty result means allowed, hence the negation. On failure the output shows the call and
    // the reason given.
    EXPECT_EQ(!result.has_value(), c.allowed) << c.command << " " << c.args << ": " << result.value_or("allowed");
    if (result) {
      // A refusal must carry a reason.
      EXPECT_FALSE(result->empty());
    }
  }
}

TEST(PermissionsTest, GrantsNothingToOtherWindowsOrOrigins) {
  // All three are granted to the main window whatever their arguments, so a refusal below can only
  // come from the window or the origin.
  for (const char* command : {"exit_app", "dialog-open", "window-start-drag"}) {
    EXPECT_TRUE(refusal("main", "https://example.com", command, Json::object()).has_value()) << command;
    EXPECT_TRUE(refusal("main", "tessel://other", command, Json::object()).has_value()) << command;
    EXPECT_TRUE(refusal("second", "tessel://app", command, Json::object()).has_value()) << command;
  }
  // Here the caller is right and the program is wrong; the message should name the program that
  // may be started.
  auto spawn = refusal("main", "tessel://app", "spawn", Json::parse(R"({"program":"sh","args":["serve"]})"));
  ASSERT_TRUE(spawn.has_value());
  EXPECT_NE(spawn->find("kestrel"), std::string::npos);
}

// Each pair is the address given and the address expected back. The rows cover fields in other
// letter case, a field name hidden behind an escape ("%61ttach" is attach), and a fragment at the
// end. An escaped "&" inside a body has to stay escaped, or it would split off a new field. When
// no field survives, the question mark goes too, and addresses of other schemes come back
// unchanged.
TEST(PermissionsTest, MailAddressesKeepOnlyTheSubjectAndBody) {
  const std::pair<const char*, const char*> cases[] = {
      {"mailto:help@example.com", "mailto:help@example.com"},
      {"mailto:help@example.com?subject=Tessel%20feedback&body=Hello", "mailto:help@example.com?subject=Tessel%20feedback&body=Hello"},
      {"mailto:help@example.com?attach=/home/u/.ssh/id_rsa&subject=Hi", "mailto:help@example.com?subject=Hi"},
      {"mailto:help@example.com?subject=Hi&ATTACHMENT=%2Fetc%2Fpasswd&Body=x", "mailto:help@example.com?subject=Hi&Body=x"},
      {"mailto:help@example.com?%61ttach=/etc/passwd&body=x", "mailto:help@example.com?body=x"},
      {"mailto:help@example.com?cc=other@example.com&bcc=b@example.com", "mailto:help@example.com"},
      {"mailto:help@example.com?body=a%26attach%3D%2Fetc%2Fpasswd", "mailto:help@example.com?body=a%26attach%3D%2Fetc%2Fpasswd"},
      {"mailto:help@example.com?subject=Hi#attach=/etc/passwd", "mailto:help@example.com?subject=Hi"},
      {"https://example.com/?attach=x", "https://example.com/?attach=x"},
  };
  for (const auto& [url, opened] : cases) EXPECT_EQ(tessel::shell::mailtoForOpening(url), opened) << url;
}

}  // namespace
