// The fernquill agent entry point.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fq/base/format.h"

int main(int argc, char** argv) {
  std::string config_path = "config.yml";
  for (int i = 1; i < argc; ++i) {
    if ((std::strcmp(argv[i], "-c") == 0 || std::strcmp(argv[i], "--c") == 0) && i + 1 < argc) {
      config_path = argv[++i];
    }
  }
  std::ifstream in(config_path);
  if (!in) {
    std::fputs(fq::Sprintf("failed to read config file %q\n", config_path).c_str(), stderr);
    return 1;
  }
  std::stringstream content;
  content << in.rdbuf();
  std::fputs(fq::Sprintf("FernQuill agent: read configuration %q (%d bytes); no pipeline is "
                         "assembled from it yet\n",
                         config_path, content.str().size())
                 .c_str(),
             stdout);
  return 0;
}
