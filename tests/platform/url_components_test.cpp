#include "platform/url_components.h"

#include <gtest/gtest.h>

#include <array>

namespace kestrova {
namespace {

struct ParseCase {
  std::string text;
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::optional<int> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

TEST(URLComponentsParse, SplitsUrlReferencesIntoTheirParts) {
  const std::vector<ParseCase> cases = {
      {"https://api.example.com/api/", "https", "api.example.com", {}, "/api/", {}, {}},
      {"http://127.0.0.1:8080/api/v1.3?a=b#top", "http", "127.0.0.1", 8080, "/api/v1.3", "a=b",
       "top"},
      {"http://[::1]:9/x", "http", "[::1]", 9, "/x", {}, {}},
      {"http://", "http", "", {}, "", {}, {}},
      {"http:", "http", {}, {}, "", {}, {}},
      {"HTTP://Host", "HTTP", "Host", {}, "", {}, {}},
      // The platform reads "host:port" without "//" as a scheme and a path.
      {"localhost:8080", "localhost", {}, {}, "8080", {}, {}},
      {"api/v1", {}, {}, {}, "api/v1", {}, {}},
      {"/api/", {}, {}, {}, "/api/", {}, {}},
      {"//host/p", {}, "host", {}, "/p", {}, {}},
      {"", {}, {}, {}, "", {}, {}},
      {"?", {}, {}, {}, "", "", {}},
      {"http://h/a%20b?q=%2F#f%23", "http", "h", {}, "/a b", "q=%2F", "f#"},
      {"mailto:a@b.c", "mailto", {}, {}, "a@b.c", {}, {}},
      {"./a:b", {}, {}, {}, "./a:b", {}, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = URLComponents::parse(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(parsed->scheme(), c.scheme) << c.text;
    EXPECT_EQ(parsed->host(), c.host) << c.text;
    EXPECT_EQ(parsed->port(), c.port) << c.text;
    EXPECT_EQ(parsed->path(), c.path) << c.text;
    EXPECT_EQ(parsed->percentEncodedQuery(), c.query) << c.text;
    EXPECT_EQ(parsed->fragment(), c.fragment) << c.text;
    // What parsed comes back unchanged; only nothing at all is no URL.
    EXPECT_EQ(parsed->url(), c.text.empty() ? std::nullopt : std::optional(c.text));
  }
}

TEST(URLComponentsParse, RejectsTextThatIsNotAUrlReference) {
  // Space, quote, non-ASCII, malformed escapes, ports that are not numbers, an unclosed or empty
  // IP literal, a scheme not starting with a letter, a second "@" or "#", and characters no
  // component may carry.
  const std::vector<std::string> rejected = {"http://exa mple.com",
                                             "https://h/\"q\"",
                                             "https://h/caf\xc3\xa9",
                                             "https://h/%zz",
                                             "https://h/%4",
                                             "https://h?%",
                                             "http://h:80a/",
                                             "http://h:-1/",
                                             "http://h:65536/",
                                             "http://h:99999999999999999999/",
                                             "http://[::1/",
                                             "http://[]/",
                                             "http://[::1]x/",
                                             "1http://h/",
                                             ":foo",
                                             "a_b:c",
                                             "http://a@b@c/",
                                             "http://h/p#a#b",
                                             "http://h/{x}",
                                             "http://h/p|q",
                                             "http://h/\\",
                                             "http://h/[x]"};
  for (const auto& text : rejected) {
    EXPECT_FALSE(URLComponents::parse(text)) << text;
  }
}

TEST(URLComponentsParse, ReadsUserAndPassword) {
  const auto parsed = URLComponents::parse("ftp://us%40er:p%3Ass@host/");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->user(), "us@er");
  EXPECT_EQ(parsed->password(), "p:ss");
  EXPECT_EQ(parsed->host(), "host");
  EXPECT_EQ(URLComponents::parse("ftp://user@host")->password(), std::nullopt);
}

TEST(URLComponentsUrl, IsNoneWhenThePartsDoNotFormAUrl) {
  auto withHost = *URLComponents::parse("https://h:8443");
  ASSERT_TRUE(withHost.setPercentEncodedPath("relative"));
  EXPECT_EQ(withHost.url(), std::nullopt);
  ASSERT_TRUE(withHost.setPercentEncodedPath("/a%2Fb"));
  EXPECT_EQ(withHost.url(), "https://h:8443/a%2Fb");
  EXPECT_EQ(withHost.path(), "/a/b");
  // A path that is not encoded is refused and changes nothing.
  EXPECT_FALSE(withHost.setPercentEncodedPath("/a b"));
  EXPECT_FALSE(withHost.setPercentEncodedPath("/a%2"));
  EXPECT_EQ(withHost.percentEncodedPath(), "/a%2Fb");

  URLComponents noAuthority;
  ASSERT_TRUE(noAuthority.setPercentEncodedPath("//looks/like/authority"));
  EXPECT_EQ(noAuthority.url(), std::nullopt);
  EXPECT_EQ(URLComponents().url(), std::nullopt);

  // Clearing the parts of a parsed URL leaves what is left.
  auto full = *URLComponents::parse("http://u:p@h/x?q#f");
  full.setUser(std::nullopt);
  full.setPassword(std::nullopt);
  full.setFragment(std::nullopt);
  full.setQueryItems(std::nullopt);
  EXPECT_EQ(full.url(), "http://h/x");
  full.setUser("a b");
  full.setFragment("x y");
  EXPECT_EQ(full.url(), "http://a%20b@h/x#x%20y");
}

TEST(URLComponentsQueryItems, EncodeDelimitersAndSplitAtTheFirstEqualsSign) {
  auto components = *URLComponents::parse("https://h");
  components.setQueryItems(std::vector<URLQueryItem>{
      {"a", "b"}, {"x=y", "1&2=3"}, {"flag", std::nullopt}, {"sp ace", "p+q"}, {"", ""}});
  EXPECT_EQ(components.url(), "https://h?a=b&x%3Dy=1%262=3&flag&sp%20ace=p+q&=");
  components.setQueryItems(std::vector<URLQueryItem>{});
  EXPECT_EQ(components.url(), "https://h?");
  EXPECT_EQ(components.queryItems(), std::vector<URLQueryItem>{});
  components.setQueryItems(std::nullopt);
  EXPECT_EQ(components.url(), "https://h");
  EXPECT_EQ(components.queryItems(), std::nullopt);

  EXPECT_EQ(URLComponents::parse("/p?a=b=c&&d&e=&x%3Dy=1%262")->queryItems(),
            (std::vector<URLQueryItem>{
                {"a", "b=c"}, {"", std::nullopt}, {"d", std::nullopt}, {"e", ""}, {"x=y", "1&2"}}));
}

TEST(PathComponents, AppendLikeTheFileSystemPathOperation) {
  const std::vector<std::array<std::string, 3>> cases = {
      {"/api/", "v1.3/ingest/bulk/", "/api/v1.3/ingest/bulk"},
      {"/api", "v1.3/ingest/bulk/", "/api/v1.3/ingest/bulk"},
      {"/api/v1.3/ingest/bulk", "", "/api/v1.3/ingest/bulk"},
      {"/api//", "//x//y//", "/api/x/y"},
      {"", "v1.3/profile/", "v1.3/profile"},
      {"", "", ""},
      {"/", "", "/"},
      {"/", "a", "/a"},
      {"a", "b", "a/b"},
  };
  for (const auto& [path, component, expected] : cases) {
    EXPECT_EQ(appendingPathComponent(path, component), expected) << path << " + " << component;
  }
}

TEST(PercentEncoding, EachSetKeepsItsOwnDelimitersAndEscapesTheRest) {
  // Unreserved characters and sub-delimiters pass everywhere; ":@/?" as each component allows.
  const std::string text = ":@/? #%\xc3\xa9!$-._~";
  const std::vector<std::pair<URLCharacterSet, std::string>> cases = {
      {URLCharacterSet::user, "%3A%40%2F%3F%20%23%25%C3%A9!$-._~"},
      {URLCharacterSet::host, "%3A%40%2F%3F%20%23%25%C3%A9!$-._~"},
      {URLCharacterSet::pathSegment, ":@%2F%3F%20%23%25%C3%A9!$-._~"},
      {URLCharacterSet::path, ":@/%3F%20%23%25%C3%A9!$-._~"},
      {URLCharacterSet::query, ":@/?%20%23%25%C3%A9!$-._~"},
      {URLCharacterSet::fragment, ":@/?%20%23%25%C3%A9!$-._~"},
  };
  for (const auto& [set, encoded] : cases) {
    EXPECT_EQ(percentEncode(text, set), encoded);
    EXPECT_EQ(percentDecode(encoded), text);
  }
  EXPECT_EQ(percentDecode("%"), std::nullopt);
  EXPECT_EQ(percentDecode("%g0"), std::nullopt);
  EXPECT_EQ(percentDecode("%2f%2F"), "//");
  // Preserving escapes keeps only valid ones.
  EXPECT_EQ(percentEncodePreservingEscapes("v1.3/profile/a%2Fb/", URLCharacterSet::path),
            "v1.3/profile/a%2Fb/");
  EXPECT_EQ(percentEncodePreservingEscapes("a b%zz%4", URLCharacterSet::path), "a%20b%25zz%254");
  EXPECT_EQ(percentEncodePreservingEscapes("%", URLCharacterSet::path), "%25");
}

}  // namespace
}  // namespace kestrova
