#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include "capture.h"
#include "trace/names.h"
#include "trace/report.h"
#include "trace/xml_text.h"

namespace {

struct escape_case {
  const char *in;
  const char *out;
};

TEST(xml_text, escapes_markup_and_replaces_what_xml_cannot_hold) {
  const escape_case cases[] = {
      {"router-1.example", "router-1.example"},
      {"", ""},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e&apos;f"},
      {"&amp;", "&amp;amp;"},
      {"tab\there\nline\rcr", "tab&#9;here&#10;line&#13;cr"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9D\x84\x9E"},
      {"\x01x\x1F\x7F", "\xEF\xBF\xBDx\xEF\xBF\xBD\x7F"},  // C0 controls; DEL is allowed
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // never UTF-8
      {"a\x80z", "a\xEF\xBF\xBDz"},                           // lone continuation
      {"end\xC3", "end\xEF\xBF\xBD"},                         // cut short by the end
      {"\xC3<", "\xEF\xBF\xBD&lt;"},                          // cut short by markup
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},               // overlong '/'
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // overlong, 3 bytes
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // > U+10FFFF
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // U+FFFE
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                         // U+FFFD itself stays
      {"\xF4\x8F\xBF\xBD", "\xF4\x8F\xBF\xBD"},                 // highest allowed
  };
  for (const escape_case &c : cases) EXPECT_STREQ(xml_text(c.in), c.out) << c.in;
}

TEST(xml_text, keeps_the_longest_argument_whole_and_cuts_longer_text_between_characters) {
  std::string longest(128 * 1024 - 1, '"');
  std::string escaped = xml_text(longest.c_str());
  EXPECT_EQ(escaped.size(), longest.size() * 6);

  std::string longer(200000, '&');
  escaped = xml_text(longer.c_str());
  EXPECT_LT(escaped.size(), longer.size() * 5);
  EXPECT_EQ(escaped.size() % 5, 0u);
  EXPECT_EQ(escaped.substr(escaped.size() - 5), "&amp;");
}

// Every byte value, alone and in company, in a target and in a name: the
// documents must stay well-formed and give the text back to a reader.
TEST(report, documents_stay_well_formed_whatever_the_outside_text) {
  if (system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint missing";
  fake_reset();
  settings.probe_count = 1;
  std::vector<std::string> texts;
  for (int b = 1; b < 256; ++b) texts.push_back(std::string("x") + (char)b + "y");
  texts.push_back("\xF0\x9F\x98\x80 <![CDATA[ ]]> <!-- --> &#0; &bogus; <?pi?>");
  texts.push_back("10.0.0.1 <b>\"&'</b>");
  for (const std::string &text : texts) {
    names_end_run(); // each name its own run, or the first would be remembered
    fake.names[address_of("192.0.2.9")] = text;
    captured run = trace_with("192.0.2.9", text.c_str());
    char path[] = "/tmp/hopscope-doc-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, run.out.data(), run.out.size()), (ssize_t)run.out.size());
    close(fd);
    std::string check = std::string("xmllint --noout ") + path + " 2>/dev/null";
    EXPECT_EQ(system(check.c_str()), 0) << "byte " << (int)(unsigned char)text[1];
    unlink(path);
  }
}

} // namespace
