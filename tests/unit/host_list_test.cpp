// Hosts from a file (-f): each line a host argument standing where the -f
// stands, read a piece at a time as it comes, on the fake platform's
// scripted files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capture.h"

namespace {

class host_list : public ::testing::Test {
protected:
  void SetUp() override { fake_reset(); }
  void TearDown() override { fake_reset(); }
};

// The targets of a -j run's lines, in order, each with its error if it has one.
std::vector<std::string> targets_of(const std::string &out) {
  std::vector<std::string> targets;
  for (size_t at = out.find("{\"target\":\""); at != std::string::npos;
       at = out.find("{\"target\":\"", at + 1)) {
    const size_t start = at + 11;
    std::string target = out.substr(start, out.find('"', start) - start);
    const size_t error = out.find("\"error\":\"", start);
    if (error != std::string::npos && error < out.find('\n', start))
      target += " !" + out.substr(error + 9, out.find('"', error + 9) - error - 9);
    targets.push_back(target);
  }
  return targets;
}

struct list_case {
  const char *what;
  std::vector<std::string> pieces; // the file, as its reads give it
  std::vector<std::string> args;   // "-f", "hosts" is where the file stands
  std::vector<std::string> targets;
  std::string err; // "*": the usage text, not compared here
  int status;
};

TEST_F(host_list, each_line_is_a_host_where_the_option_stands) {
  const std::string longest(1024, 'a');
  const std::string too_long(1025, 'a');
  const std::string shown(64, 'a');
  const list_case cases[] = {
      {"lines in their order, between the command line's hosts",
       {"192.0.2.2\n192.0.2.3\n"}, {"192.0.2.1", "-f", "hosts", "192.0.2.4"},
       {"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}, "", 0},
      {"blank lines, comments, surrounding blanks, CR LF, no last line end",
       {"# monitored\n\n  \t\n 192.0.2.2 \r\n\t# 192.0.2.9\r\n#\n192.0.2.3\r"},
       {"-f", "hosts"}, {"192.0.2.2", "192.0.2.3"}, "", 0},
      {"lines cut across reads, one byte a read",
       {"19", "2.0", ".2.2\n", "\n", "#", " x\n1", "92.0.2.3", "\n"}, {"-f", "hosts"},
       {"192.0.2.2", "192.0.2.3"}, "", 0},
      {"a blank inside a line is part of its host",
       {"a.test b.test\n"}, {"-f", "hosts"}, {"a.test b.test !unknown host"},
       "ping: unknown host a.test b.test\n", 1},
      {"an empty file", {}, {"-f", "hosts", "192.0.2.1"}, {"192.0.2.1"}, "", 0},
      {"a host name as long as one can be, and one longer, whose rest is skipped",
       {longest + "\n" + too_long + "\n192.0.2.2\n"}, {"-f", "hosts"},
       {longest + " !unknown host", shown + "... !longer than a host name can be", "192.0.2.2"},
       "ping: unknown host " + longest + "\nping: host " + shown +
           "... is longer than a host name can be\n",
       1},
      {"a file that cannot be opened: the other hosts are still traced",
       {}, {"192.0.2.1", "-f", "nosuch.txt", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"},
       "ping: cannot read hosts from nosuch.txt: No such file or directory\n", 1},
      {"the options before it apply, those after it do not",
       {"192.0.2.2\n"}, {"-q", "-f", "hosts", "-c", "x"}, {"192.0.2.2"}, "*", 2},
      {"the same file twice", {"192.0.2.2\n"}, {"-f", "hosts", "-f", "hosts"},
       {"192.0.2.2", "192.0.2.2"}, "", 0},
  };
  for (const list_case &c : cases) {
    for (const char *at_once : {"1", "3"}) {
      fake_reset();
      fake.host_lists["hosts"] = c.pieces;
      std::vector<std::string> args = {"-j", "-n", "-P", at_once};
      args.insert(args.end(), c.args.begin(), c.args.end());
      captured run = run_with(args);
      EXPECT_EQ(targets_of(run.out), c.targets) << c.what << " -P " << at_once;
      if (c.err != "*") {
        EXPECT_EQ(run.err, c.err) << c.what;
      }
      EXPECT_EQ(run.status, c.status) << c.what;
      EXPECT_EQ(fake.host_lists_open, 0) << c.what; // closed again
    }
  }
}

TEST_F(host_list, an_overlong_line_is_told_in_its_turn_and_its_document_stays_valid) {
  // Multi-byte characters around the cut, markup, and a megabyte of line.
  std::string line;
  for (int i = 0; i < 21; ++i) line += "\xC3\xA9<\""; // 4 bytes each: the cut falls inside one
  line += std::string(1 << 20, 'x');
  fake.host_lists["hosts"] = {"192.0.2.2\n" + line.substr(0, 5000), line.substr(5000),
                              "\n192.0.2.3\n"};
  captured run = run_with({"-n", "-f", "hosts"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(count_of(run.out, DOC_CLOSING), 2);
  std::string cut;
  for (int i = 0; i < 16; ++i) cut += "\xC3\xA9<\"";
  EXPECT_EQ(run.err, "ping: host " + cut + "... is longer than a host name can be\n");
  fake_reset();
  fake.host_lists["hosts"] = {line + "\n"};
  run = run_with({"-j", "-f", "hosts"});
  std::string escaped;
  for (int i = 0; i < 16; ++i) escaped += "\xC3\xA9<\\\"";
  EXPECT_EQ(run.out, "{\"target\":\"" + escaped +
                         "...\",\"error\":\"longer than a host name can be\"}\n");
}

TEST_F(host_list, standard_input_is_a_dash_and_stays_open) {
  fake.host_lists["-"] = {"192.0.2.2\n"};
  captured run = run_with({"-j", "-n", "-f", "-"});
  EXPECT_EQ(targets_of(run.out), std::vector<std::string>({"192.0.2.2"}));
  EXPECT_EQ(run.status, 0);
}

// The first host is traced as soon as its line is in: before the rest of
// the file is read, and with the file opened only after the privileges went.
TEST_F(host_list, the_file_is_read_as_it_goes_and_only_without_privileges) {
  fake.host_lists["hosts"] = {"192.0.2.2\n", "192.0.2.3\n", "192.0.2.4\n"};
  run_with({"-n", "-f", "hosts"});
  const auto at = [](const std::string &event, size_t from) {
    return std::find(fake.events.begin() + (long)from, fake.events.end(), event) -
           fake.events.begin();
  };
  const long opened = at("open_host_list hosts", 0);
  ASSERT_LT(opened, (long)fake.events.size());
  EXPECT_LT(at("drop_privileges", 0), opened);
  const long first_read = at("read_host_list", 0);
  const long second_read = at("read_host_list", (size_t)first_read + 1);
  EXPECT_LT(at("IcmpSendEcho", 0), second_read);
  EXPECT_LT(second_read, (long)fake.events.size());
}

// Many more hosts than there are rooms for their text, each document held
// back for a name that comes late: every document keeps its own target.
TEST_F(host_list, a_long_list_keeps_every_target_while_documents_wait_for_names) {
  play_route({"10.0.1.1"}, false);
  fake.names[address_of("10.0.1.1")] = "r1.test";
  fake.name_delays[address_of("10.0.1.1")] = 300;
  std::string file;
  std::vector<std::string> expected;
  for (int i = 0; i < 700; ++i) {
    const std::string host = "198.51." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    file += host + "\n";
    expected.push_back(host);
  }
  fake.host_lists["hosts"] = {file};
  for (const char *at_once : {"1", "8"}) {
    fake.host_lists_open = 0;
    captured run = run_with({"-j", "-c", "1", "-P", at_once, "-f", "hosts"});
    EXPECT_EQ(targets_of(run.out), expected) << at_once;
    EXPECT_EQ(count_of(run.out, "\"name\":\"r1.test\""), 700) << at_once;
    EXPECT_EQ(run.err, "");
  }
}

} // namespace
