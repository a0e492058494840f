// The fernquill agent entry point.
#include "fq/agent/entry.h"

int main(int argc, char** argv) { return fq::agent::Main(argc, argv); }
