#include "fq/graph/nodespec/manager.h"
