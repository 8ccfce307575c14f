/*
 * Runs the command line first, then finish_report settles the exit status.
 */
#include "platform/platform.h"
#include "run/run.h"

int main(int argc, char **argv) {
  prepare_standard_output();
  return finish_report(run_hopscope(argc, argv));
}
