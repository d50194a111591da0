#include "platform/url_components.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

// "scheme|user:password@host|port|path|query|fragment", "-" for an absent part, the path and
// the user decoded.
std::string parts(const URLComponents& url) {
  const auto text = [](const std::optional<std::string>& part) { return part.value_or("-"); };
  return text(url.scheme()) + "|" + text(url.user()) + ":" + text(url.password()) + "@" +
         text(url.host()) + "|" + (url.port() ? std::to_string(*url.port()) : "-") + "|" +
         url.path() + "|" + text(url.percentEncodedQuery()) + "|" + text(url.fragment());
}

TEST(URLComponentsParse, SplitsUrlReferencesIntoTheirParts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.com/api/", "https|-:-@api.example.com|-|/api/|-|-"},
      {"http://127.0.0.1:8080/api/v1.3?a=b#top", "http|-:-@127.0.0.1|8080|/api/v1.3|a=b|top"},
      {"http://[::1]:9/x", "http|-:-@[::1]|9|/x|-|-"},
      {"http://", "http|-:-@|-||-|-"},
      // The platform reads "host:port" without "//" as a scheme and a path.
      {"localhost:8080", "localhost|-:-@-|-|8080|-|-"},
      {"api/v1", "-|-:-@-|-|api/v1|-|-"},
      {"//host/p", "-|-:-@host|-|/p|-|-"},
      {"", "-|-:-@-|-||-|-"},
      {"http://h/a%20b?q=%2F#f%23", "http|-:-@h|-|/a b|q=%2F|f#"},
      {"./a:b", "-|-:-@-|-|./a:b|-|-"},
      {"ftp://us%40er:p%3Ass@host/", "ftp|us@er:p:ss@host|-|/|-|-"},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = URLComponents::parse(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parts(*parsed), expected) << text;
    // What parsed comes back unchanged; only nothing at all is no URL.
    EXPECT_EQ(parsed->url(), text.empty() ? std::nullopt : std::optional(text));
  }
}

TEST(URLComponentsParse, RejectsTextThatIsNotAUrlReference) {
  // Characters no component may carry, and malformed escapes.
  for (const char* text : {"http://exa mple.com", "https://h/\"q\"", "https://h/caf\xc3\xa9",
                           "https://h/%zz", "https://h/%4", "https://h?%", "http://h/{x}",
                           "http://h/p|q", "http://h/\\", "http://h/[x]", "http://h/p#a#b"}) {
    EXPECT_FALSE(URLComponents::parse(text)) << text;
  }
  // Ports that are not numbers, unclosed or empty IP literals, a scheme not starting with a
  // letter, a second "@".
  for (const char* text : {"http://h:80a/", "http://h:-1/", "http://h:65536/",
                           "http://h:99999999999999999999/", "http://[::1/", "http://[]/",
                           "http://[::1]x/", "1http://h/", ":foo", "a_b:c", "http://a@b@c/"}) {
    EXPECT_FALSE(URLComponents::parse(text)) << text;
  }
}

TEST(URLComponentsUrl, IsNoneWhenThePartsDoNotFormAUrl) {
  auto withHost = *URLComponents::parse("https://h:8443");
  ASSERT_TRUE(withHost.setPercentEncodedPath("relative"));
  EXPECT_EQ(withHost.url(), std::nullopt);
  // A path that is not encoded is refused and changes nothing.
  EXPECT_FALSE(withHost.setPercentEncodedPath("/a b"));
  EXPECT_FALSE(withHost.setPercentEncodedPath("/a%2"));
  EXPECT_EQ(withHost.percentEncodedPath(), "relative");
  URLComponents noAuthority;
  ASSERT_TRUE(noAuthority.setPercentEncodedPath("//looks/like/authority"));
  EXPECT_EQ(noAuthority.url(), std::nullopt);
}

TEST(URLComponentsQueryItems, EncodeDelimitersAndSplitAtTheFirstEqualsSign) {
  auto components = *URLComponents::parse("https://h");
  components.setQueryItems(std::vector<URLQueryItem>{
      {"a", "b"}, {"x=y", "1&2=3"}, {"flag", std::nullopt}, {"sp ace", "p+q"}, {"", ""}});
  EXPECT_EQ(components.url(), "https://h?a=b&x%3Dy=1%262=3&flag&sp%20ace=p+q&=");
  components.setQueryItems(std::vector<URLQueryItem>{});
  EXPECT_EQ(components.url(), "https://h?");
  EXPECT_EQ(components.queryItems(), std::vector<URLQueryItem>{});
  EXPECT_EQ(URLComponents::parse("/p?a=b=c&&d&e=&x%3Dy=1%262")->queryItems(),
            (std::vector<URLQueryItem>{
                {"a", "b=c"}, {"", std::nullopt}, {"d", std::nullopt}, {"e", ""}, {"x=y", "1&2"}}));
  EXPECT_EQ(URLComponents::parse("/p")->queryItems(), std::nullopt);
}

}  // namespace
}  // namespace kestrova
