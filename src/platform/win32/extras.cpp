// The services hopscope adds to the Windows ones it uses.
#include <io.h>
#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

// IcmpCreateFile is the system's and keeps no error of its own, so the one
// it left is taken at the first call of ours after it: only SetPriorityClass
// runs in between, and it sets the last error only when it fails.
static DWORD open_error = 0;
static bool open_error_taken = false;

int drop_privileges(void) {
  open_error = GetLastError();
  open_error_taken = true;
  return 0;
}

const char *echo_open_error(void) {
  static char text[512];
  const DWORD error = open_error_taken ? open_error : GetLastError();
  const char *lead = "cannot open the ICMP echo service: ";
  const size_t lead_length = strlen(lead);
  memcpy(text, lead, lead_length);
  char *message = text + lead_length;
  const DWORD room = (DWORD)(sizeof text - lead_length - 24);
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                nullptr, error, 0, message, room, nullptr);
  // System messages end in a line end; a few span lines.
  while (length > 0 && (message[length - 1] == '\r' || message[length - 1] == '\n' ||
                        message[length - 1] == ' '))
    --length;
  for (DWORD i = 0; i < length; ++i)
    if (message[i] == '\r' || message[i] == '\n') message[i] = ' ';
  snprintf(message + length, sizeof text - lead_length - length, "%s(error %lu)",
           length > 0 ? " " : "", (unsigned long)error);
  return text;
}

// The system's echo functions keep only the reply's Status.
bool echo_answer_icmp(HANDLE, uint8_t *, uint8_t *) { return false; }

// Nor do they hand over what follows an error's quote.
bool echo_answer_extension(HANDLE, icmp_extension *) { return false; }

// The C runtime's own choice is kept: it shows a console each line.
void prepare_standard_output(void) {}

// The runtime's headers here declare no unlocked fwrite: the locked one.
size_t write_unlocked(const char *bytes, size_t size, FILE *stream) {
  return fwrite(bytes, 1, size, stream);
}

long write_some(int descriptor, const char *bytes, size_t size) {
  return _write(descriptor, bytes, (unsigned int)size);
}

// What the system's own handler does at Ctrl+C.
void end_by_console_event(void) { ExitProcess(STATUS_CONTROL_C_EXIT); }

void write_descriptor(int descriptor, const char *bytes, size_t size) {
  while (size > 0) {
    const int done = _write(descriptor, bytes, (unsigned int)size);
    if (done <= 0) return;
    bytes += done;
    size -= (size_t)done;
  }
}
