#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "rift_foundation/models/redispublisher/redis_url.hpp"

namespace {

using namespace rift_foundation::models::redispublisher;

struct GoodCase {
  std::string_view text;
  std::string host;
  uint16_t port;
  std::optional<uint32_t> db;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string printed;
};

TEST(RedisUrl, AcceptedForms) {
  const GoodCase cases[] = {
      {"redis://127.0.0.1", "127.0.0.1", 6379, std::nullopt, std::nullopt, std::nullopt, "redis://127.0.0.1:6379"},
      {"redis://127.0.0.1:7000", "127.0.0.1", 7000, std::nullopt, std::nullopt, std::nullopt,
       "redis://127.0.0.1:7000"},
      {"redis://localhost:7000/3", "localhost", 7000, 3, std::nullopt, std::nullopt, "redis://localhost:7000/3"},
      {"redis://localhost/", "localhost", 6379, std::nullopt, std::nullopt, std::nullopt, "redis://localhost:6379"},
      {"REDIS://h", "h", 6379, std::nullopt, std::nullopt, std::nullopt, "redis://h:6379"},
      {"redis://:s3cret@h:1/0", "h", 1, 0, std::nullopt, "s3cret", "redis://:***@h:1/0"},
      {"redis://alice:s3cret@h", "h", 6379, std::nullopt, "alice", "s3cret", "redis://alice:***@h:6379"},
      {"redis://alice@h", "h", 6379, std::nullopt, "alice", std::nullopt, "redis://alice@h:6379"},
      {"redis://alice:@h", "h", 6379, std::nullopt, "alice", std::nullopt, "redis://alice@h:6379"},
      // The last '@' ends the user information; escapes are decoded.
      {"redis://bob:p@ss%2Fw%3Ard@h:65535", "h", 65535, std::nullopt, "bob", "p@ss/w:rd", "redis://bob:***@h:65535"},
      {"redis://[::1]:6380/2", "::1", 6380, 2, std::nullopt, std::nullopt, "redis://[::1]:6380/2"},
      {"redis://[::1]", "::1", 6379, std::nullopt, std::nullopt, std::nullopt, "redis://[::1]:6379"},
      {"redis://h/2147483647", "h", 6379, 2147483647u, std::nullopt, std::nullopt, "redis://h:6379/2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = RedisUrl::parse(c.text);
    ASSERT_TRUE(url.ok()) << url.error().display();
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->port(), c.port);
    EXPECT_EQ(url->db(), c.db);
    EXPECT_EQ(url->username(), c.user);
    EXPECT_EQ(url->password(), c.password);
    EXPECT_EQ(url->has_password(), c.password.has_value());
    EXPECT_EQ(url->to_string(), c.printed);
  }
}

struct BadCase {
  std::string_view text;
  std::string_view why;  // part of the error text
};

TEST(RedisUrl, RefusedForms) {
  const BadCase cases[] = {
      {"rediss://h:6380", "TLS"},
      {"redis+unix:///tmp/redis.sock", "only redis://"},
      {"unix:///tmp/redis.sock", "only redis://"},
      {"http://h", "only redis://"},
      {"127.0.0.1:6379", "must begin with redis://"},
      {"", "must begin with redis://"},
      {"redis://", "no host"},
      {"redis://:6379", "no host"},
      {"redis://h:", "invalid port"},
      {"redis://h:0", "invalid port"},
      {"redis://h:65536", "invalid port"},
      {"redis://h:-1", "invalid port"},
      {"redis://h:12ab", "invalid port"},
      {"redis://h:1:2", "invalid port"},
      {"redis://h/x", "invalid database"},
      {"redis://h/-1", "invalid database"},
      {"redis://h/2147483648", "invalid database"},
      {"redis://h/1/2", "invalid database"},
      {"redis://h?db=1", "query"},
      {"redis://h/1#frag", "query"},
      {"redis://ho st", "invalid host"},
      {"redis://[::1", "unterminated"},
      {"redis://[zz]", "invalid IPv6"},
      {"redis://[::1]x", "unexpected text"},
      {"redis://u:pa%zzss@h", "percent-escape in the password"},
      {"redis://u%4:pw@h", "percent-escape in the user name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = RedisUrl::parse(c.text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().kind(), RedisError::Kind::InvalidUrl);
    EXPECT_NE(url.error().display().find(c.why), std::string::npos) << url.error().display();
  }
}

// Every printable form of a URL, and every refusal of a URL, keeps the
// password out.
TEST(RedisUrl, PasswordNeverPrinted) {
  const std::string secret = "Hunter2-very-secret";
  auto url = RedisUrl::parse("redis://admin:" + secret + "@127.0.0.1:7001/4");
  ASSERT_TRUE(url.ok());
  std::ostringstream os;
  os << *url;
  const std::string forms[] = {url->to_string(), fmt::format("{}", *url), os.str(), testing::PrintToString(*url)};
  for (const auto& f : forms) {
    EXPECT_EQ(f.find(secret), std::string::npos) << f;
    EXPECT_NE(f.find("***"), std::string::npos) << f;
  }
  const std::string refused[] = {"rediss://u:" + secret + "@h", "redis://u:" + secret + "@h:99999",
                                 "redis://u:" + secret + "@h/x", "ftp://u:" + secret + "@h",
                                 "redis://u:" + secret + "%@h", "redis:" + secret + "@h://"};
  for (const auto& text : refused) {
    auto r = RedisUrl::parse(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display().find(secret), std::string::npos) << r.error().display();
  }
}

TEST(RedisUrl, ConnectionUrlParsesBackToTheSameUrl) {
  const std::string texts[] = {"redis://127.0.0.1:7001", "redis://h", "redis://:pw@h/3",
                               "redis://admin:Hunter2@127.0.0.1:7001/4", "redis://us%40er:p%3Aw%2F%25%20x@[::1]:6390",
                               "redis://only-user@h:1"};
  for (const auto& text : texts) {
    auto url = RedisUrl::parse(text);
    ASSERT_TRUE(url.ok()) << text;
    auto again = RedisUrl::parse(url->connection_url());
    ASSERT_TRUE(again.ok()) << text;
    EXPECT_EQ(*again, *url) << text;
  }
}

}  // namespace
