#include "run/run.h"

int main(int argc, char **argv) { return finish_report(run_hopscope(argc, argv)); }
