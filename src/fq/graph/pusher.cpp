#include "fq/graph/pusher.h"
