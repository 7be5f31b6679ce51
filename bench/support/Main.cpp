// The main of the benchmark executables that need nothing around the run.
#include "Peak.h"

int main(int argc, char** argv) { return morvek_bench::runBenchmarks(argc, argv); }
