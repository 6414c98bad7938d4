#include <gtest/gtest.h>
#include "commandsource/commandsource.h"
TEST(CommandSource, Placeholder) {}
