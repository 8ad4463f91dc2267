#include "control/token.hpp"
#include <gtest/gtest.h>
TEST(ControlToken, Placeholder) { EXPECT_EQ(control_socket::generate_token().size(), 64u); }
