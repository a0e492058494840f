// The test binaries' precompiled header: the shared one and GoogleTest with GoogleMock.
#pragma once
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fq/pch/std.h"
