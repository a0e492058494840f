// The fernquill agent entry point.
#include "fq/agent/runner/entry.h"
#include "fq/base/malloc_conf.h"

extern "C" {
const char* malloc_conf = fq::kMallocConf;
}

int main(int argc, char** argv) { return fq::agent::Main(argc, argv); }
