/*
 * Checks how page names become full addresses and which addresses count as the application's own,
 * through two short helpers over one constant origin. Cutting an address down to its origin is
 * tested separately.
 */
#include "platform/origin.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform {
namespace {

const Origin kOrigin("vellumark", "localhost");

std::string page_uri(std::string_view page) { return kOrigin.page_uri(page); }
bool is_app_origin(std::string_view uri) { return kOrigin.contains(uri); }

TEST(Origin, PageAddresses) {
  EXPECT_EQ(page_uri("index.html"), "vellumark://localhost/index.html");
  EXPECT_EQ(page_uri("/?noteId=a%20b"), "vellumark://localhost/?noteId=a%20b");
  // An empty name still gets the slash, while `/?noteId=...` above gets no second one.
  EXPECT_EQ(page_uri(""), "vellumark://localhost/");
}

TEST(Origin, OnlyTheExactOriginIsOurs) {
  EXPECT_TRUE(is_app_origin("vellumark://localhost"));
  EXPECT_TRUE(is_app_origin("vellumark://localhost/"));
  EXPECT_TRUE(is_app_origin("vellumark://localhost/?noteId=1"));
  EXPECT_TRUE(is_app_origin("vellumark://localhost#top"));
  // Both this and the next address begin with the full text of the origin, so a plain prefix
  // comparison would wrongly accept them.
  EXPECT_FALSE(is_app_origin("vellumark://localhost.evil.example/"));
  EXPECT_FALSE(is_app_origin("vellumark://localhost:8080/"));
  EXPECT_FALSE(is_app_origin("vellumark://other/"));
  EXPECT_FALSE(is_app_origin("https://localhost/"));
  EXPECT_FALSE(is_app_origin("about:blank"));
  EXPECT_FALSE(is_app_origin(""));
}

TEST(Origin, OriginOfAnAddress) {
  EXPECT_EQ(origin_of("vellumark://localhost/index.html?x#y"), "vellumark://localhost");
  EXPECT_EQ(origin_of("https://example.com:8443"), "https://example.com:8443");
  EXPECT_EQ(origin_of("about:blank"), "");
}

}  // namespace
}  // namespace platform
