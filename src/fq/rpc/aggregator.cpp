#include "fq/rpc/aggregator.h"
