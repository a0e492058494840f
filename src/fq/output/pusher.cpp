#include "fq/output/pusher.h"
