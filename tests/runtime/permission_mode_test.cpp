/*
 * Pins the text labels of the permission modes and their ranking, from ReadOnly as the lowest to
 * Allow as the highest.
 */
#include "runtime/permission_mode.hpp"

#include <gtest/gtest.h>

namespace runtime {
namespace {

TEST(PermissionMode, LabelsAndOrder) {
  using M = PermissionMode;
  EXPECT_EQ(permission_mode_label(M::ReadOnly), "read-only");
  EXPECT_EQ(permission_mode_label(M::Prompt), "prompt");
  EXPECT_EQ(permission_mode_label(M::WorkspaceWrite), "workspace-write");
  EXPECT_EQ(permission_mode_label(M::DangerFullAccess), "danger-full-access");
  EXPECT_EQ(permission_mode_label(M::Allow), "allow");
  // Policies compare levels by this order.
  EXPECT_LT(M::ReadOnly, M::Prompt);
  // Each check links neighbours, so together they fix the whole order; a new mode needs its own
  // link.
  EXPECT_LT(M::Prompt, M::WorkspaceWrite);
  EXPECT_LT(M::WorkspaceWrite, M::DangerFullAccess);
  EXPECT_LT(M::DangerFullAccess, M::Allow);
}

}  // namespace
}  // namespace runtime
