#include "engine/task_secrets.h"

#include <gtest/gtest.h>

#include <ctime>

#include "engine/api_request.h"

namespace rq::engine {
namespace {

// What is found, and in which line: "2: the element <Password>"; "" when there is nothing.
std::string In(std::string_view text) {
    const auto found = FindSecret(text);
    return found ? std::to_string(found->line) + ": " + found->what : "";
}

constexpr const char* kUrl = "1: a URL with a password (user:password@)";

TEST(TaskSecrets, UrlsWithAPassword) {
    EXPECT_EQ(In("<P>sftp://rq:hush@nas/film.mxf</P>"), kUrl);
    EXPECT_EQ(In("ftp://a:b@c"), kUrl);
    EXPECT_EQ(In("s3+https://key:p%40ss@host:443/x"), kUrl);
    EXPECT_EQ(In("smb://DOMAIN;user:p@ss@host/x"), kUrl);
    EXPECT_EQ(In("<P>\n<![CDATA[ftp://:only@host]]></P>"), "2: a URL with a password (user:password@)");
}

TEST(TaskSecrets, UrlsWithoutOne) {
    for (const char* text :
         {"sftp://rq@nas/film.mxf", "http://host:8080/a:b@c", "http://host/?mail=a:b@c", "file:///etc/a:b@c",
          "sftp://rq:@nas/x", "C://a b:c@d", "x ://a:b@c", "://a:b@c"})
        EXPECT_EQ(In(text), "") << text;
}

TEST(TaskSecrets, ElementsAndAttributes) {
    EXPECT_EQ(In("<T>\n <Password>hush</Password></T>"), "2: the element <Password>");
    EXPECT_EQ(In("<Ftp_Pass-Word x='1'> hush </Ftp_Pass-Word>"), "1: the element <Ftp_Pass-Word>");
    EXPECT_EQ(In("<a:passwd><![CDATA[hush]]></a:passwd>"), "1: the element <a:passwd>");
    EXPECT_EQ(In("<!-- <UserPwd>hush</UserPwd> -->"), "1: the element <UserPwd>");
    EXPECT_EQ(In("<File path=\"a\"\n\tsecret = 'hush'/>"), "2: the attribute secret");
    EXPECT_EQ(In("<File API_KEY=\"hush\">x</File>"), "1: the attribute API_KEY");
    EXPECT_EQ(In("{\"url\": 1,\n \"clientSecret\" : \"hush\"}"), "2: the field \"clientSecret\"");
}

TEST(TaskSecrets, NothingIsSaidOfWhatHoldsNone) {
    for (const char* text : {"<Password/>",
                             "<Password></Password>",
                             "<Password> \n </Password>",
                             "<Password><Ref>nas</Ref></Password>",
                             "<File password=\"\"/>",
                             "<PasswordFile>/etc/keys</PasswordFile>",
                             "<Path>/media/password=x.mxf</Path>",
                             "<Path>secret.mxf</Path>",
                             "<KeyFrame>12</KeyFrame>",
                             "<Token>7</Token>",
                             "<File credentials=\"nas\"/>",
                             "<Path>C:\\secrets\\passwords.txt</Path>",
                             "a < password > b",
                             "\"password\"",
                             "{\"password\": \"\"}",
                             "{\"password\": null}",
                             "<",
                             "<password",
                             "<password>",
                             "<a password",
                             "<a password=",
                             "<a password='",
                             ""})
        EXPECT_EQ(In(text), "") << text;
}

TEST(TaskSecrets, ALargeTextTakesNoTime) {
    std::string text;
    for (int i = 0; i < 200'000; ++i) text += "<a b=\"c\">://x:y</a>\n";
    const std::clock_t began = std::clock();  // of this process alone
    EXPECT_EQ(In(text), "");
    EXPECT_EQ(In(std::string(4'000'000, '<')), "");
    EXPECT_EQ(In(std::string(4'000'000, '"')), "");
    EXPECT_LT(std::clock() - began, 5 * CLOCKS_PER_SEC);
}

TEST(TaskSecrets, ASubmissionWithOneIsRefusedAndDoesNotRepeatIt) {
    const auto task = ParseSubmission(R"({"type": "mc", "text": "<T>\n<Password>hush</Password></T>"})", 0);
    ASSERT_FALSE(task);
    EXPECT_EQ(task.error().code, "bad-field");
    EXPECT_EQ(task.error().field, "text");
    EXPECT_NE(task.error().message.find("line 2: the element <Password>"), std::string::npos);
    EXPECT_EQ(task.error().message.find("hush"), std::string::npos);
    EXPECT_EQ(ParseUpdate(R"({"text": "ftp://a:hush@c"})").error().field, "text");
    EXPECT_EQ(ParseSubmission(R"({"type": "mc", "name": "ftp://a:hush@c", "text": "x"})", 0).error().field,
              "name");
}

}  // namespace
}  // namespace rq::engine
