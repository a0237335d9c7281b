#include "cache.hpp"
#include <gtest/gtest.h>
TEST(Placeholder, Builds) {}
