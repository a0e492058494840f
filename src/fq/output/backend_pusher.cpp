#include "fq/output/backend_pusher.h"
