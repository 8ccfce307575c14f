// Runs a piece of the program with its report and message streams caught
// in temporary files.
#ifndef HOPSCOPE_TESTS_CAPTURE_H
#define HOPSCOPE_TESTS_CAPTURE_H

#include <stdio.h>

#include <string>
#include <vector>

#include "fake_platform.h"
#include "run/run.h"
#include "common/settings.h"
#include "trace/report.h"
#include "trace/trace.h"

struct captured {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_back(FILE *file) {
  std::string text;
  fflush(file);
  rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

template <typename Body> captured capture(Body body) {
  captured result;
  report_out = tmpfile();
  message_out = tmpfile();
  result.status = body();
  result.out = read_back(report_out);
  result.err = read_back(message_out);
  report_out = stdout;
  message_out = stderr;
  return result;
}

// The whole program on a command line (the program name is added).
inline captured run_with(std::vector<std::string> args) {
  args.insert(args.begin(), "hopscope");
  std::vector<char *> argv;
  for (std::string &arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  return capture([&] { return run_hopscope((int)args.size(), argv.data()); });
}

// One trace with the settings as they stand.
inline captured trace_with(const char *destination, const char *target) {
  if (echo_handle == INVALID_HANDLE_VALUE) echo_handle = fake.create_result;
  if (echo6_handle == INVALID_HANDLE_VALUE) echo6_handle = fake.create6_result;
  if (counter_frequency == 0) counter_frequency = fake.frequency;
  return capture([&] {
    // An address with a colon is an IPv6 one.
    uint8_t bytes[16];
    const net_address address = inet_pton(AF_INET6, destination, bytes) == 1
                                    ? ipv6_address(bytes)
                                    : ipv4_address(address_of(destination));
    trace_route(&address, target);
    // The document may still owe names: its end is queued, not waited for.
    report_drain();
    return 0;
  });
}

inline int count_of(const std::string &text, const std::string &piece) {
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

#define DOC_OPENING                                                                        \
  "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<urlset "                                  \
  "xmlns=\"http://hopscope.example.org/projects/hopscope.php\">\n"
#define DOC_CLOSING "</traceroute>\n</urlset>\n"
#define ERROR_CLOSE "\t\t<ip>error</ip>\n\t</hop>\n</traceroute>\n</urlset>\n"

#endif
